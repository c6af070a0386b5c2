// tarvelo-sim as a user runs it: exit status, the screen, JSON lines, refused files.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace {

// Runs the built command-line tools through a shell and checks what a user gets back, the exit
// status and the printed text. A test builds a command line, hands it to run() and searches the
// captured output for fragments, or compares two runs. Scenarios come from the source tree or from
// a TOML file that the test writes to the temporary directory and deletes; the process id in its
// name keeps parallel test processes apart. In the statuses checked here 0 is a good run, 1 a run
// that failed or checked nothing, and 2 input the tool cannot use.
const std::string kTool = std::string (TARVELO_IMAGE_DIR) + "/../bin/tarvelo-sim";
const std::string kScenarios = std::string (TARVELO_SOURCE_DIR) + "/scenarios";

struct Output {
  // Stays -1 when the command could not be started or ended by a signal, so it matches none of the
  // statuses the tests expect.
  int status = -1;
  std::string text;
};

// popen hands the command to the shell, which is why callers can use pipes and redirections in it.
// The pipe carries stdout alone; a caller that wants to see stderr has to append 2>&1. For a
// pipeline the status is that of its last command.
Output
run (const std::string &command)
{
  Output out;
  FILE *pipe = popen (command.c_str (), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buffer[4096];
  size_t n;
  // Reads to the end of the output before pclose, since a tool still writing to a closed pipe
  // would be stopped by SIGPIPE and lose its real status. Appending with the length n keeps short
  // reads exact, as the buffer is not terminated.
  while ((n = fread (buffer, 1, sizeof buffer, pipe)) > 0) {
    out.text.append (buffer, n);
  }
  // pclose waits for the command and returns a wait status, not the exit code: on Linux exit 2
  // arrives as 0x200, and WEXITSTATUS turns it back into 2.
  int raw = pclose (pipe);
  out.status = WIFEXITED (raw) ? WEXITSTATUS (raw) : -1;
  return out;
}

class Tool : public testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest leave out the test body, so a tool that was not built
  // gives one clear failure instead of a row of confusing text mismatches.
  void SetUp () override
  {
    if (!std::filesystem::exists (kTool)) {
      GTEST_FAIL () << kTool << " is not built";
    }
  }
};

TEST_F (Tool, DefaultStoryFitsOneScreenAndSucceeds)
{
  Output out = run (kTool + " " + kScenarios + "/default.toml");
  EXPECT_EQ (out.status, 0) << out.text;
  // Each fragment is searched for on its own, so the order of the lines is not checked. Two of
  // them belong together: the bytes 01 3C 5A 05, read as little-endian words, are 3C01 and 055A,
  // the values the INT 15h line shows in BX and CX.
  for (const char *line : { "BindSmmServicesTable       EFI_SUCCESS", "VariableLibConstructor     EFI_SUCCESS", "| CSM16 Hook TablePtr = 0xe0000",
                            "entry status EFI_SUCCESS", "legacy region E0000-FFFFF: locked", "INT 15h hook image (",
                            "points into it", " 01 3C 5A 05 ", "after  AX=0000 BX=3C01 CX=055A",
                            "out 0xB2: SMI 0xC1 on CPU 0: handler matched CPU 0, EFI_SUCCESS", "result: PASS" }) {
    EXPECT_NE (out.text.find (line), std::string::npos) << line << "\n"
                                                        << out.text;
  }
  EXPECT_LE (std::count (out.text.begin (), out.text.end (), '\n'), 50) << out.text;
}

TEST_F (Tool, JsonLinesParseAndCarryTheSameEvents)
{
  // A line that is not JSON, or has no event key, raises an exception and Python exits with 1.
  // With no input at all, every needed kind is missing, and the test of missing comes first so
  // that kinds[-1] is not reached on an empty list. The result event has to be the last one.
  std::string checker =
      "import json, sys\n"
      "kinds = [json.loads(line)['event'] for line in sys.stdin]\n"
      "need = ['scenario', 'boot', 'constructor', 'console', 'entry', 'region', 'hook', 'int15', 'smi', 'expectation', 'result']\n"
      "missing = [k for k in need if k not in kinds]\n"
      "print('missing', missing) if missing else None\n"
      "sys.exit(1 if missing or kinds[-1] != 'result' else 0)\n";
  std::filesystem::path script = std::filesystem::temp_directory_path () / ("check_json_" + std::to_string (::getpid ()) + ".py");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the command below opens it. The scenario files in the other tests rely on the
  // same thing.
  std::ofstream (script) << checker;
  // The status that comes back is the checker's, as it is last in the pipeline; the tool's own
  // status is not seen here. The redirection also belongs to the checker, so its traceback shows
  // up in the failure message.
  Output out = run (kTool + " --json " + kScenarios + "/default.toml | /usr/bin/python3 " + script.string () + " 2>&1");
  std::filesystem::remove (script);
  EXPECT_EQ (out.status, 0) << out.text;
}

TEST_F (Tool, TraceAddsTheServiceCalls)
{
  Output plain = run (kTool + " " + kScenarios + "/default.toml");
  Output traced = run (kTool + " --trace " + kScenarios + "/default.toml");
  EXPECT_EQ (traced.status, 0);
  // The plain run must not show the call. Without this check the test would also pass if the tool
  // traced by default.
  EXPECT_EQ (plain.text.find ("gBS->LocateProtocol(gEfiSmmBase2ProtocolGuid"), std::string::npos);
  EXPECT_NE (traced.text.find (". #1 gBS->LocateProtocol(gEfiSmmBase2ProtocolGuid"), std::string::npos) << traced.text;
  // Each call names the image function it came from (through the map beside the volume).
  size_t calls = 0, withCaller = 0;
  std::istringstream lines (traced.text);
  for (std::string line; std::getline (lines, line);) {
    if (line.find (". #") != std::string::npos) {
      calls++;
      // The comparison adds 1 or 0, so withCaller reaches calls exactly when each traced line
      // names its caller.
      withCaller += line.find ("  from ") != std::string::npos;
    }
  }
  // A floor for the count: if the trace format changed and no line matched, the equality below
  // would hold as 0 == 0.
  EXPECT_GT (calls, 50u);
  EXPECT_EQ (withCaller, calls) << traced.text;
  EXPECT_NE (traced.text.find (") = EFI_SUCCESS  from BindSmmServicesTable+0x"), std::string::npos) << traced.text;
  // A service that returns a BOOLEAN is traced with FALSE rather than with a status name.
  EXPECT_NE (traced.text.find ("= FALSE  from InstallInt15OpRom+0x"), std::string::npos) << traced.text;
}

// An injected status is marked once, after the status it replaced the real one with.
TEST_F (Tool, TraceMarksAnInjectedFaultOnce)
{
  std::filesystem::path file = std::filesystem::temp_directory_path () / ("inject_" + std::to_string (::getpid ()) + ".toml");
  // The injected status is a warning, which has no error bit, yet the scenario expects the entry
  // to end with EFI_NOT_FOUND and no hook. The [expect] values replace those inherited from
  // default.toml. The exit status of this run is not checked, just its trace line.
  std::ofstream (file) << "extends = \"" << kScenarios << "/default.toml\"\n[[fault]]\nservice = \"Fv2->ReadFile\"\nnth = 1\n"
                       << "status = \"EFI_WARN_BUFFER_TOO_SMALL\"\nrun_body = true\n[expect]\nentry_status = \"EFI_NOT_FOUND\"\nhook_installed = false\n";
  Output out = run (kTool + " --trace " + file.string ());
  std::filesystem::remove (file);
  size_t at = out.text.find ("Fv2->ReadFile(");
  ASSERT_NE (at, std::string::npos) << out.text;
  // Cuts out the one trace line, so that the searches below cannot be satisfied by text from a
  // later call.
  std::string line = out.text.substr (at, out.text.find ('\n', at) - at);
  EXPECT_NE (line.find ("= EFI_WARN_BUFFER_TOO_SMALL [injected]  from InstallInt15OpRom+0x"), std::string::npos) << line;
  // The first and the last occurrence are the same position when the mark stands there once. Both
  // would be npos if it were absent, a case the check above covers.
  EXPECT_EQ (line.find ("[injected]"), line.rfind ("[injected]")) << line;
}

struct Refusal {
  // Becomes the suffix of the test's name, so it has to be unique in the table and made of
  // letters, digits or underscores, as gtest demands.
  const char *name;
  const char *text;     // written to a temporary scenario file
  // Begins with the colon and the line number, because the test puts the path of the temporary
  // file directly in front of it.
  const char *message;  // expected on stderr after the file name
  int status;
};

// A fixture of its own because the tests take a parameter. It does not derive from Tool, so the
// test body repeats the check that the tool was built.
class ToolRefuses : public testing::TestWithParam<Refusal> {};

TEST_P (ToolRefuses, WithFileLineAndKey)
{
  if (!std::filesystem::exists (kTool)) {
    GTEST_FAIL () << kTool << " is not built";
  }
  const Refusal &r = GetParam ();
  std::filesystem::path file = std::filesystem::temp_directory_path () / ("refused_" + std::to_string (::getpid ()) + ".toml");
  std::ofstream (file) << r.text;
  Output out = run (kTool + " " + file.string () + " 2>&1");
  std::filesystem::remove (file);
  EXPECT_EQ (out.status, r.status) << out.text;
  // Searching for path and message as one string also pins that the line number directly follows
  // the file name.
  EXPECT_NE (out.text.find (file.string () + r.message), std::string::npos) << out.text;
}

// The two CPU rows meet different limits: 5 is within the key's range of 0 to 0xFFF but beyond the
// platform's single CPU, while 1000000 (0xF4240) is outside the range itself. The reported line is
// the one holding the key: in SavedOnAnInstall the saved key is the fifth line of the text.
INSTANTIATE_TEST_SUITE_P (, ToolRefuses,
                          testing::Values (Refusal{ "Typo", "[[cpu]]\nrxa = 1\n", ":2: key 'cpu[0].rxa': unknown key (did you mean 'rax'?)", 2 },
                                           Refusal{ "WrongType", "[platform]\ncsm_table = \"no\"\n", ":2: key 'platform.csm_table': expected true or false, found a string", 2 },
                                           Refusal{ "CpuBeyondThePlatform", "[[step]]\nsmi = 0xC1\ncpu = 5\n", ":3: key 'step[0].cpu': CPU 5 is not one of the platform's (the platform has 1 CPU)", 2 },
                                           Refusal{ "SavedBeyondThePlatform", "[[step]]\nsmi = 0xC1\nsaved = [{ rax = 1 }, { rax = 2 }]\n",
                                                    ":3: key 'step[0].saved': registers for 2 CPUs, but the [[cpu]] list has 1", 2 },
                                           Refusal{ "SavedOnAnInstall", "[protocols]\nsmm-variable = \"after-boot\"\n[[step]]\ninstall = \"smm-variable\"\nsaved = [{ rax = 1 }]\n",
                                                    ":5: key 'step[0].saved': saved registers belong to an SMI or an INT 15h step", 2 },
                                           Refusal{ "CpuIndexOutOfRange", "[[step]]\nsmi = 0xC1\ncpu = 1000000\n", ":3: key 'step[0].cpu': value 0xF4240 is outside 0 to 0xFFF", 2 },
                                           Refusal{ "ByteOverFF", "[[variable]]\nname = \"Setup\"\ndata = [0, 0x100]\n", ":3: key 'variable[0].data[1]': byte value 0x100 is outside 0x00 to 0xFF", 2 }),
                          [] (const testing::TestParamInfo<Refusal> &info) { return std::string (info.param.name); });

// A scenario that states nothing to check is said to check nothing (exit 1), and one that extends
// another does not show the other's description as its own.
TEST_F (Tool, ScenarioWithoutExpectationsIsNotAPass)
{
  std::filesystem::path file = std::filesystem::temp_directory_path () / ("nothing_" + std::to_string (::getpid ()) + ".toml");
  // An empty file and one that does run an SMI must end alike: having steps does not count as
  // having something to check. Opening the stream truncates the file, so both texts and the one
  // after the loop can share a path.
  for (const char *text : { "", "title = \"only a title\"\n[[step]]\nsmi = 0xC1\n" }) {
    SCOPED_TRACE (text);
    std::ofstream (file) << text;
    Output out = run (kTool + " " + file.string ());
    EXPECT_EQ (out.status, 1) << out.text;
    EXPECT_NE (out.text.find ("result: NOTHING CHECKED, the scenario states no expectation"), std::string::npos) << out.text;
  }
  std::ofstream (file) << "extends = \"" << kScenarios << "/default.toml\"\ntitle = \"mine\"\n[expect]\nhook_installed = true\n";
  Output out = run (kTool + " " + file.string ());
  std::filesystem::remove (file);
  EXPECT_EQ (out.status, 0) << out.text;
  // The platform line has to follow the title directly, which leaves no room for a description
  // inherited from default.toml.
  EXPECT_NE (out.text.find (": mine\n  platform: 1 CPU"), std::string::npos) << out.text;
}

TEST_F (Tool, FailedExpectationGivesExitOne)
{
  std::filesystem::path file = std::filesystem::temp_directory_path () / ("expect_" + std::to_string (::getpid ()) + ".toml");
  // The entry still succeeds in this run; what fails is the expectation laid over default.toml's.
  // That sets exit 1, a finding, apart from exit 2, a file that cannot be used.
  std::ofstream (file) << "extends = \"" << kScenarios << "/default.toml\"\n[expect]\nentry_status = \"EFI_NOT_FOUND\"\n";
  Output out = run (kTool + " " + file.string ());
  std::filesystem::remove (file);
  EXPECT_EQ (out.status, 1) << out.text;
  EXPECT_NE (out.text.find ("expectation failed: entry status: expected EFI_NOT_FOUND, got EFI_SUCCESS"), std::string::npos) << out.text;
}

// --csm16 boots with a platform's own Compatibility16 BIOS; one the platform could not use is exit 2.
TEST_F (Tool, Csm16BootsWithTheNamedBios)
{
  const std::string fixtures = TARVELO_FIXTURE_DIR;
  struct Case {
    std::string bios;
    int status;
    const char *text;
  } cases[] = {
    { std::string (TARVELO_IMAGE_DIR) + "/Compatibility16.bin", 0, "F0000-FFFFF  Compatibility16 BIOS Compatibility16.bin; Compatibility16 table at FE130" },
    { fixtures + "/PlatformBios.bin", 0, "| CSM16 Hook TablePtr = 0xedb90" },
    // The driver far-calls a table that does not sum to 0 (as q35 boots it): a warning, not a refusal.
    { fixtures + "/PlatformBiosBadChecksum.bin", 0, "warning: the Compatibility16 table at FFE80h does not sum to 0 (its 83 bytes sum to FFh)" },
    { fixtures + "/PlatformBiosLowTable.bin", 1,
      "note: the Compatibility16 table of PlatformBiosLowTable.bin is at FC000h, outside FE000h-FFFF0h where the driver searches for it: "
      "expect \"No Legacy16 table found\"\nboot Tarvelo.efi" },
    { fixtures + "/PlatformBiosInitFails.bin", 2, "PlatformBiosInitFails.bin: Legacy16InitializeYourself at F000:" },
    { fixtures + "/PlatformBiosInitHangs.bin", 2, "did not return: instruction bound of 20000000 exceeded" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.bios);
    Output out = run (kTool + " --csm16 " + c.bios + " " + kScenarios + "/default.toml 2>&1");
    EXPECT_EQ (out.status, c.status) << out.text;
    EXPECT_NE (out.text.find (c.text), std::string::npos) << out.text;
    if (c.status == 0) {
      EXPECT_NE (out.text.find ("result: PASS"), std::string::npos) << out.text;
    }
  }
}

// A fault rule is checked twice: its service against the registry when the file is read, and after
// the run whether it ever fired (a rule that names a call the run never makes tests nothing).
TEST_F (Tool, FaultRulesNameRealServicesAndMustFire)
{
  struct Case {
    const char *service;
    int nth;
    int status;
    const char *message;  // after "<file>:"
  };
  // The misspelt service is refused with status 2 when the file is read. The second rule is valid,
  // but the run does not make 400 such calls, so it completes and ends with status 1.
  const Case cases[] = {
    { "gSmst->SmmAlocatePool", 1, 2, "4: key 'fault[0].service': unknown service 'gSmst->SmmAlocatePool' (did you mean 'gSmst->SmmAllocatePool'?)" },
    { "gSmst->SmmAllocatePool", 400, 1, "2: fault[0] never fired (gSmst->SmmAllocatePool, call 400 of it)" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.service);
    std::filesystem::path file = std::filesystem::temp_directory_path () / ("fault_" + std::to_string (::getpid ()) + ".toml");
    std::ofstream (file) << "extends = \"" << kScenarios << "/default.toml\"\n[[fault]]\nnth = " << c.nth
                         << "\nservice = \"" << c.service << "\"\nstatus = \"EFI_OUT_OF_RESOURCES\"\n";
    Output out = run (kTool + " " + file.string () + " 2>&1");
    std::filesystem::remove (file);
    EXPECT_EQ (out.status, c.status) << out.text;
    EXPECT_NE (out.text.find (file.string () + ":" + c.message), std::string::npos) << out.text;
  }
}

// On stderr, as every input that cannot be used.
TEST_F (Tool, MissingVolumeIsRefused)
{
  Output out = run (kTool + " --fv /nonexistent/Tarvelo.fv " + kScenarios + "/default.toml 2>&1 >/dev/null");
  EXPECT_EQ (out.status, 2);
  EXPECT_EQ (out.text, "tarvelo-sim: cannot read the firmware volume /nonexistent/Tarvelo.fv: No such file or directory\n");
}

// --audit --list names each outside access and each double fetch the summary counts.
TEST_F (Tool, AuditListNamesEveryOutsideAccessAndDoubleFetch)
{
  Output json = run (kTool + " --audit --list --json " + kScenarios + "/default.toml");
  EXPECT_EQ (json.status, 0);
  // counted starts at a value no listing reaches, so output without the summary's number fails the
  // comparison below.
  size_t outsideRegions = 0, listedOutside = 0, listedDouble = 0, counted = SIZE_MAX;
  std::istringstream lines (json.text);
  for (std::string line; std::getline (lines, line);) {
    // rfind with position 0 tests whether the line starts with the text. The closing quote and
    // comma after audit keep audit_outside and the other longer event names out of this count.
    outsideRegions += line.rfind ("{\"event\":\"audit\",", 0) == 0 && line.find ("\"inside_smram\":false") != std::string::npos;
    listedOutside += line.rfind ("{\"event\":\"audit_outside\",", 0) == 0;
    if (line.rfind ("{\"event\":\"audit_double_fetch\",", 0) == 0) {
      listedDouble++;
      EXPECT_NE (line.find ("\"first\":\""), std::string::npos) << line;
    }
    if (size_t at = line.find ("\"double_fetches\":"); at != std::string::npos) {
      // 17 is the length of the searched key with its two quotes and the colon, so stoul starts at
      // the first digit and stops at the character after the number.
      counted = std::stoul (line.substr (at + 17));
    }
  }
  // Both kinds must occur at least once, or the equalities would hold for an empty list.
  EXPECT_GT (outsideRegions, 0u);
  EXPECT_EQ (listedOutside, outsideRegions);
  EXPECT_GT (listedDouble, 0u);
  EXPECT_EQ (listedDouble, counted);
  Output human = run (kTool + " --audit --list " + kScenarios + "/default.toml");
  EXPECT_NE (human.text.find ("  entry: E0000h-FFFFFh, read "), std::string::npos) << human.text;
  size_t fetch = human.text.find ("  double fetch, constructor ");
  ASSERT_NE (fetch, std::string::npos) << human.text;
  std::string fetchLine = human.text.substr (fetch, human.text.find ('\n', fetch) - fetch);
  EXPECT_NE (fetchLine.find ("), read by "), std::string::npos) << fetchLine;
  EXPECT_NE (fetchLine.find ("+0x"), std::string::npos) << fetchLine;
  // --list is refused without --audit, as a usage error.
  EXPECT_EQ (run (kTool + " --list " + kScenarios + "/default.toml 2>&1").status, 2);
}

// Every tool: a usage error is exit 2 like any input it cannot use (not CLI11's own 105, 106 or 109);
// --version and --help answer 0, and --help lists the exit statuses.
TEST_F (Tool, EveryToolGivesExitTwoForUsageErrorsAndTellsItsVersion)
{
  const std::string bin = std::string (TARVELO_IMAGE_DIR) + "/../bin/";
  const std::string fv = std::string (TARVELO_IMAGE_DIR) + "/Tarvelo.fv", ffs = std::string (TARVELO_IMAGE_DIR) + "/Tarvelo.ffs";
  const std::string efi = std::string (TARVELO_IMAGE_DIR) + "/Tarvelo.efi";
  struct Case {
    std::string command;
    int status;
    std::string text;
  } cases[] = {
    { "tarvelo-sim --engine foo", 2, "--engine: foo not in {native,emulated}" },
    { "tarvelo-sim --no-such-option", 2, "The following argument was not expected: --no-such-option" },
    { "tarvelo-sim a.toml b.toml", 2, "The following argument was not expected: b.toml" },
    { "tarvelo-sim --settings /nonexistent.toml", 2, "File does not exist: /nonexistent.toml" },
    // One image boots: a volume and a bare image together are refused, in either order.
    { "tarvelo-sim --fv " + fv + " --efi " + efi, 2, "--fv excludes --efi" },
    { "tarvelo-sim --efi " + efi + " --fv " + fv, 2, "--fv excludes --efi" },
    { "fvtool", 2, "A subcommand is required" },
    { "fvtool add " + fv + " " + ffs, 2, "add: no output given: -o NEW.fv, or --in-place to write over " + fv },
    { "fvtool frobnicate " + fv, 2, "fvtool: no command \"frobnicate\": the commands are build, add and list (fvtool --help)" },
    { "fvtool add " + fv, 2, "add: no FFS file given after the volume (fvtool add VOLUME FILE.ffs... -o NEW.fv)" },
    { "fvtool add", 2, "add: no volume given (fvtool add VOLUME FILE.ffs... -o NEW.fv)" },
    { "fvtool list", 2, "list: no volume given (fvtool list VOLUME)" },
    { "fvtool add " + fv + " " + ffs + " -o " + fv, 2, "add: -o " + fv + " is the volume being read; --in-place writes over it" },
    { "tarvelo-settings --no-such-option", 2, "The following argument was not expected: --no-such-option" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.command);
    Output out = run (bin + c.command + " 2>&1");
    EXPECT_EQ (out.status, c.status) << out.text;
    EXPECT_NE (out.text.find (c.text), std::string::npos) << out.text;
  }
  for (const char *tool : { "tarvelo-sim", "fvtool", "tarvelo-settings" }) {
    SCOPED_TRACE (tool);
    Output version = run (bin + tool + " --version");
    EXPECT_EQ (version.status, 0);
    EXPECT_EQ (version.text, std::string (tool) + " " + TARVELO_VERSION + "\n");
    Output help = run (bin + tool + " --help");
    EXPECT_EQ (help.status, 0);
    for (const char *status : { "Exit status:\n  0  ", "\n  1  ", "\n  2  " }) {
      EXPECT_NE (help.text.find (status), std::string::npos) << help.text;
    }
  }
}

}  // namespace

namespace {

// The emulated engine tells the same story; --audit adds the access map and the SMI line after it,
// before the verdict that ends every run, and --json carries the map as events.
TEST_F (Tool, AuditPrintsTheAccessMapAfterTheStory)
{
  Output plain = run (kTool + " " + kScenarios + "/default.toml");
  Output emulated = run (kTool + " --engine emulated " + kScenarios + "/default.toml");
  EXPECT_EQ (emulated.status, 0);
  EXPECT_EQ (emulated.text.size (), plain.text.size ()) << emulated.text;
  Output audited = run (kTool + " --audit " + kScenarios + "/default.toml");
  EXPECT_EQ (audited.status, 0);
  size_t story = audited.text.rfind ("out 0xB2: SMI 0xC1");
  size_t result = audited.text.find ("result: PASS");
  size_t map = audited.text.find ("access map (emulated engine)");
  ASSERT_NE (story, std::string::npos) << audited.text;
  ASSERT_NE (result, std::string::npos) << audited.text;
  ASSERT_NE (map, std::string::npos) << audited.text;
  EXPECT_LT (story, map);
  EXPECT_LT (map, result);
  EXPECT_EQ (audited.text.find ('\n', result), audited.text.size () - 1) << "the result is the last line";
  EXPECT_NE (audited.text.find ("  constructor BindSmmServicesTable\n"), std::string::npos);
  EXPECT_NE (audited.text.find ("first InstallInt15OpRom+0x"), std::string::npos) << "instructions named from the map";
  EXPECT_NE (audited.text.find ("SMI accesses outside SMRAM: 0 in 2 SMIs, 0 callouts\n"), std::string::npos) << audited.text;
  Output one = run (kTool + " --audit " + kScenarios + "/late-smm-variable.toml");
  EXPECT_NE (one.text.find ("SMI accesses outside SMRAM: 0 in 1 SMI, 0 callouts\n"), std::string::npos) << one.text;
  EXPECT_NE (one.text.find ("): 1 service call from notifications\n"), std::string::npos) << one.text;
  Output json = run (kTool + " --audit --json " + kScenarios + "/default.toml");
  EXPECT_NE (json.text.find ("{\"event\":\"audit\",\"phase\":\"SMI #1\",\"region\":\"SMM CPU protocol\",\"inside_smram\":true"), std::string::npos)
      << json.text.substr (json.text.size () > 3000 ? json.text.size () - 3000 : 0);
  EXPECT_NE (json.text.find ("\"event\":\"audit_summary\",\"smis\":2,\"smi_outside\":0,\"smi_callouts\":0"), std::string::npos);
}

// A handler calling boot services through a pointer cached at boot (the fixture image of
// tests/support/CachedLocateProtocolModule.cpp in a volume): --audit names each callout, on the screen
// and as a JSON event, and fails the run.
TEST_F (Tool, AuditFailsOnACalloutThroughACachedPointer)
{
  const std::string dir = testing::TempDir () + "audit-callout-" + std::to_string (getpid ());
  std::filesystem::create_directories (dir);
  const std::string image = std::string (TARVELO_IMAGE_DIR) + "/CachedLocateProtocol";
  // Builds the volume with the usual hook image and a different driver, so the boot has its hook
  // file and the driver is what changes.
  Output built = run (std::string (TARVELO_IMAGE_DIR) + "/../bin/fvtool build --driver " + image + ".efi --hook " + TARVELO_IMAGE_DIR +
                      "/Int15Hook.bin -o " + dir + "/planted.fv");
  ASSERT_EQ (built.status, 0) << built.text;
  // The map lies beside the volume under the same base name; from it the audit can print the
  // function CallsCachedLocateProtocol instead of a bare address.
  std::filesystem::copy_file (image + ".map", dir + "/planted.map", std::filesystem::copy_options::overwrite_existing);
  Output audited = run (kTool + " --audit --fv " + dir + "/planted.fv " + kScenarios + "/default.toml");
  EXPECT_EQ (audited.status, 1);
  EXPECT_NE (audited.text.find ("SMM callout: gBS->LocateProtocol entered during SMI #1 from CallsCachedLocateProtocol+0x"), std::string::npos)
      << audited.text;
  // Callouts are counted apart from data accesses: here the accesses outside SMRAM stay at 0 while
  // the two SMIs give two callouts.
  EXPECT_NE (audited.text.find ("SMI accesses outside SMRAM: 0 in 2 SMIs, 2 callouts\n"), std::string::npos);
  Output json = run (kTool + " --audit --json --fv " + dir + "/planted.fv " + kScenarios + "/default.toml");
  EXPECT_EQ (json.status, 1);
  // The screen check above looks at SMI #1 and this one at SMI #2, so a callout reported for the
  // first SMI alone would fail.
  EXPECT_NE (json.text.find ("{\"event\":\"audit_callout\",\"phase\":\"SMI #2\",\"target\":\"gBS->LocateProtocol\","
                             "\"caller\":\"CallsCachedLocateProtocol+0x"),
             std::string::npos);
  std::filesystem::remove_all (dir);
}

}  // namespace
