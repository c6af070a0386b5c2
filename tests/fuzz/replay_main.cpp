// Replays a harness over corpus files or directories, so that CI runs the corpora without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size);

int
main (int argc, char **argv)
{
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path p (argv[i]);
    if (std::filesystem::is_directory (p)) {
      for (auto &e : std::filesystem::recursive_directory_iterator (p)) {
        if (e.is_regular_file ()) {
          files.push_back (e.path ());
        }
      }
    } else {
      files.push_back (p);
    }
  }
  if (files.empty ()) {
    std::fprintf (stderr, "no corpus inputs given\n");
    return 2;
  }
  for (auto &f : files) {
    std::ifstream in (f, std::ios::binary);
    std::vector<uint8_t> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
    LLVMFuzzerTestOneInput (bytes.data (), bytes.size ());
  }
  std::printf ("%zu inputs replayed\n", files.size ());
  return 0;
}
