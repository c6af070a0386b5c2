// A small PE32+ image for the emulated engine's tests, built with the image's cross toolchain. Each
// case calls into the host through a table the test passes, in the Microsoft x64 convention.
typedef unsigned long long u64;

struct Services {
  u64 (*Sum6) (u64 a, u64 b, u64 c, u64 d, u64 e, u64 f);    // two arguments on the stack
  u64 (*CallBack) (u64 (*fn) (u64), u64 value);              // the host calls image code again
  volatile u64 *Cell;                                         // host memory outside the image
  volatile u64 *ReadOnly;                                     // a host page without write access
};

static struct Services *gServices;
static volatile u64 gCounter;

// Runs nested, from inside CallBack: calls the host once more and keeps values across that call.
static u64
Inner (u64 value)
{
  u64 kept = value * 3;
  u64 sum = gServices->Sum6 (value, 1, 2, 3, 4, 5);
  return kept + sum;
}

u64
FixtureEntry (struct Services *services, u64 which)
{
  gServices = services;
  switch (which) {
    case 0:
      return services->Sum6 (1, 2, 3, 4, 5, 6) * 100 + services->Sum6 (10, 20, 30, 40, 50, 60);
    case 1: {
      u64 before = services->Sum6 (0, 0, 0, 0, 0, 7);
      u64 nested = services->CallBack (Inner, 5);
      return before * 1000 + nested;
    }
    case 2:
      *services->Cell = *services->Cell + 0x1111;
      gCounter++;
      return *services->Cell;
    case 3:
      return *(volatile u64 *)0;
    case 4:
      *services->ReadOnly = 1;
      return 0;
    case 5:
      for (;;) {
        gCounter++;
      }
    default:
      return ~0ull;
  }
}
