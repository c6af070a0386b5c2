# The warning flags of every target, host code, tests and the image alike; a warning fails the build.
# Unused parameters stay allowed: service signatures are fixed by the interfaces they implement.
set(TARVELO_WARNING_FLAGS -Wall -Wextra -Werror -Wno-unused-parameter)
