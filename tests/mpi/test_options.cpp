// The solver program's options (accepted forms, every error naming its option and range),
// the agreement of all processes on rank 0's command line, the verdict on a finished
// solve, and the checks a restart applies to a checkpoint's field data.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Options.h"
#include "Program.h"
#include "dv_test.h"

using Driver::Options;
using Driver::ParseOptions;
using Driver::ParseResult;

// With no words at all the parser still has to return a runnable set. A job of 4 processes is
// accepted although procs stays empty, because the rule that extents multiply to the job size
// applies only when --procs is given. Dims() being 2 shows that nz is unset by default.
TEST(Options, DefaultsAreTheDescribedRun) {
  const ParseResult r = ParseOptions({}, 4);
  ASSERT_EQ(r.status, ParseResult::kRun);
  const Options& o = r.options;
  EXPECT_EQ(o.ny, 100);
  EXPECT_EQ(o.nx, 200);
  EXPECT_EQ(o.Dims(), 2);
  EXPECT_TRUE(o.procs.empty());
  EXPECT_EQ(o.rtol, 1e-12);
  EXPECT_EQ(o.maxit, 2000);
  EXPECT_EQ(o.monitor, 0);
  EXPECT_FALSE(o.log);
  EXPECT_TRUE(o.output.empty() && o.checkpoint.empty() && o.restart.empty());
}

TEST(Options, AcceptedForms) {
  // Both spellings, "--name value" and "--name=value", are mixed on purpose. The job size 6 has to
  // equal the product of 2x3, and --checkpoint-every is legal only because --checkpoint is also
  // present; changing either turns this into an error case from the table below.
  const ParseResult r = ParseOptions(
      {"--ny", "7", "--nx=9", "--procs", "2x3", "--rtol=1e-6", "--maxit", "50", "--monitor=5",
       "--log", "--output", "u.vti", "--checkpoint=c.vti", "--checkpoint-every", "3",
       "--restart", "c.vti", "--ny", "8"},
      6);
  ASSERT_EQ(r.status, ParseResult::kRun) << r.message;
  const Options& o = r.options;
  EXPECT_EQ(o.ny, 8);  // the later occurrence wins
  EXPECT_EQ(o.nx, 9);
  EXPECT_EQ(o.procs, (std::vector<int>{2, 3}));
  EXPECT_EQ(o.rtol, 1e-6);
  EXPECT_EQ(o.maxit, 50);
  EXPECT_EQ(o.monitor, 5);
  EXPECT_TRUE(o.log);
  EXPECT_EQ(o.output, "u.vti");
  EXPECT_EQ(o.checkpoint, "c.vti");
  EXPECT_EQ(o.checkpointEvery, 3);
  EXPECT_EQ(o.restart, "c.vti");

  // A bare --monitor means 1, which differs from leaving the option out, where monitor stays 0.
  EXPECT_EQ(ParseOptions({"--monitor"}, 1).options.monitor, 1);
  // Giving --nz switches the model to 3-D, so --procs must then carry three extents, here 1*2*2 =
  // 4 for the 4 processes. Grid() lists the slowest dimension first, nz, ny, nx, in the same order
  // as the extents; ny and nx keep their defaults 100 and 200.
  const ParseResult three = ParseOptions({"--nz", "4", "--procs", "1x2x2"}, 4);
  ASSERT_EQ(three.status, ParseResult::kRun) << three.message;
  EXPECT_EQ(three.options.Dims(), 3);
  EXPECT_EQ(three.options.Grid(), (std::vector<int>{4, 100, 200}));
  EXPECT_EQ(ParseOptions({"--help"}, 3).status, ParseResult::kHelp);
  // With --help the process-count checks are skipped: the text is printed instead.
  EXPECT_EQ(ParseOptions({"--ny", "5", "-h", "--procs", "9x9"}, 3).status, ParseResult::kHelp);
}

TEST(Options, EveryErrorNamesTheOptionAndTheAcceptedRange) {
  struct Case {
    std::vector<std::string> args;
    // Matters for the --procs rows, where the product of the extents is compared with it: 2x2
    // makes 4, so a job of 3 is refused.
    int worldSize;
    const char* expected;  // substring of the message
  };
  // Rows sit on the edges of the accepted ranges: 0 and 2147483648 lie just outside 1 to
  // 2147483647. The length rows follow from the four characters of ".tmp": 251 + 4 = 255 still
  // fits a usual file name limit, 252 does not. The "d/" row shows that only the last path part
  // counts for that limit, while 4000 + 1 + 100 = 4101 breaks the separate limit on the whole
  // path.
  const Case cases[] = {
      {{"--ny", "0"}, 1, "--ny: 0 is out of range; accepted: an integer from 1 to 2147483647"},
      {{"--nx", "-3"}, 1, "--nx: -3 is out of range; accepted: an integer from 1 to"},
      {{"--nx", "2147483648"}, 1, "--nx: 2147483648 is out of range"},
      {{"--ny", "12abc"}, 1, "--ny: '12abc' is not an integer; accepted: an integer from 1"},
      {{"--ny", "1e3"}, 1, "--ny: '1e3' is not an integer"},
      {{"--ny", " 5"}, 1, "--ny: ' 5' is not an integer"},
      {{"--ny="}, 1, "--ny: empty value; accepted: an integer from 1 to 2147483647"},
      {{"--nz", "0"}, 1, "--nz: 0 is out of range"},
      {{"--maxit"}, 1, "--maxit needs a value: an integer from 1 to 2147483647"},
      {{"--maxit", "0"}, 1, "--maxit: 0 is out of range"},
      {{"--rtol", "1"}, 1, "--rtol: 1 is out of range; accepted: a number R with 0 < R < 1"},
      {{"--rtol", "0"}, 1, "--rtol: 0 is out of range; accepted: a number R with 0 < R < 1"},
      {{"--rtol", "nan"}, 1, "--rtol: nan is out of range"},
      {{"--rtol", "-1e-3"}, 1, "--rtol: -1e-3 is out of range"},
      {{"--rtol", "tiny"}, 1, "--rtol: 'tiny' is not a number; accepted: a number R with 0 < R"},
      {{"--monitor=0"}, 1, "--monitor: 0 is out of range"},
      {{"--monitor=x"}, 1, "--monitor: 'x' is not an integer"},
      {{"--checkpoint-every", "0", "--checkpoint", "c"}, 1, "--checkpoint-every: 0 is out of"},
      {{"--checkpoint-every", "5"}, 1, "--checkpoint-every needs --checkpoint FILE"},
      {{"--output="}, 1, "--output: empty file name"},
      {{"--restart"}, 1, "--restart needs a value: a file path"},
      {{"--log=1"}, 1, "--log takes no value"},
      {{"--help=me"}, 1, "--help takes no value"},
      {{"--procs", "2"}, 2, "--procs: '2' is malformed; accepted: PYxPX (PZxPYxPX with --nz)"},
      {{"--procs", "2x"}, 2, "--procs: '2x' is malformed"},
      {{"--procs", "0x2"}, 2, "--procs: '0x2' has an extent out of range"},
      {{"--procs", "2X1"}, 2, "--procs: '2X1' is malformed"},
      {{"--procs", "1x1x1x1"}, 1, "--procs: '1x1x1x1' is malformed"},
      {{"--procs", "2x2"}, 3,
       "--procs: 2x2 makes 4 processes but the job has 3; accepted: extents whose product is 3"},
      {{"--procs", "1x1x3"}, 3, "--procs: '1x1x3' has 3 extents but the 2-D model needs 2"},
      {{"--nz", "5", "--procs", "1x3"}, 3, "--procs: '1x3' has 2 extents but the 3-D model"},
      {{"--bogus"}, 1, "unknown option '--bogus'; see --help"},
      {{"-n", "4"}, 1, "unknown option '-n'"},
      {{"input.dat"}, 1, "unexpected argument 'input.dat'"},
      // An option word is never a file name; nor is a name the file system cannot take
      // with the writer's ".tmp".
      {{"--output", "--log"}, 1,
       "--output: '--log' is not a file name (it begins with '-'); accepted: a file path "
       "(write ./--log for a file of that name)"},
      {{"--checkpoint", "-"}, 1, "--checkpoint: '-' is not a file name"},
      {{"--restart=-x.vti"}, 1, "--restart: '-x.vti' is not a file name"},
      {{"--output", std::string(252, 'n')}, 1,
       "--output: the file name is 252 characters long; accepted: a file path whose last "
       "part has at most 251 characters"},
      {{"--output", "d/" + std::string(252, 'n')}, 1, "the file name is 252 characters long"},
      {{"--output", std::string(4000, 'd') + "/" + std::string(100, 'n')}, 1,
       "--output: the path is 4101 characters long; accepted: a file path of at most 4091"},
  };
  for (const Case& c : cases) {
    const ParseResult r = ParseOptions(c.args, c.worldSize);
    std::string line;
    // The joined words identify the failing row in the output; the checks are EXPECT, so one bad
    // row doesn't hide the others.
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, ParseResult::kError) << line;
    EXPECT_NE(r.message.find(c.expected), std::string::npos)
        << line << "\n  got:      " << r.message << "\n  expected: " << c.expected;
    EXPECT_EQ(r.message.find('\n'), std::string::npos) << "one line: " << r.message;
  }
}

// CheckGridFitsProcs returns an empty string for a grid that fits and a message otherwise. It
// takes the process grid as its own argument, so o.procs can stay empty here.
TEST(Options, GridMustGiveEveryProcessAPointPerDimension) {
  Options o;
  o.ny = 3;
  o.nx = 8;
  // The tightest fit: 3 rows over 3 processes and 8 columns over 8 leave exactly one point each.
  // One process more in either dimension, as in the 4x1 and 1x9 calls below, is refused.
  EXPECT_EQ(Driver::CheckGridFitsProcs(o, {3, 8}), "");
  EXPECT_EQ(Driver::CheckGridFitsProcs(o, {1, 1}), "");
  const std::string tooFewRows = Driver::CheckGridFitsProcs(o, {4, 1});
  EXPECT_NE(tooFewRows.find("grid too small for the process grid 4x1: --ny 3 leaves a "
                            "process without points; accepted: --ny from 4 to 2147483647"),
            std::string::npos)
      << tooFewRows;
  EXPECT_NE(Driver::CheckGridFitsProcs(o, {1, 9}).find("--nx 8"), std::string::npos);
  o.nz = 2;
  // With nz set the first extent belongs to nz, so 3 processes share 2 layers.
  EXPECT_NE(Driver::CheckGridFitsProcs(o, {3, 1, 1}).find("--nz 2 leaves a process"),
            std::string::npos);
  // A block whose elements int cannot count.
  o.nz = 0;
  o.ny = 100000;
  o.nx = 100000;
  // One block would hold 100000 * 100000 = 10^10 elements, above the int limit 2147483647. Split
  // 4x4, a block is 25000 x 25000 = 625 million and passes.
  EXPECT_NE(Driver::CheckGridFitsProcs(o, {1, 1}).find("grid too large"), std::string::npos);
  EXPECT_EQ(Driver::CheckGridFitsProcs(o, {4, 4}), "");
  // Sizes near INT_MAX: the rounded block size and the product must not overflow.
  struct Huge {
    int nz, ny, nx;
    std::vector<int> procs;
  };
  // The first row has a point count that fits an int, yet it is refused because the extra layers
  // around the block count too: 2147483647 + 2 rows of 3. In the 2x2x2 row a block has about 2^30
  // points per side, near 2^90 in all, so even a 64-bit product would overflow.
  const Huge huge[] = {{0, 2147483647, 1, {1, 1}},
                       {0, 2147483647, 2147483647, {7, 1}},
                       {2147483647, 2147483647, 2147483647, {2, 2, 2}},
                       {1, 2147483647, 2147483647, {1, 1, 3}}};
  for (const Huge& h : huge) {
    o.nz = h.nz;
    o.ny = h.ny;
    o.nx = h.nx;
    EXPECT_NE(Driver::CheckGridFitsProcs(o, h.procs).find("grid too large"), std::string::npos)
        << h.nz << " " << h.ny << " " << h.nx;
  }
  o.nz = 0;
  o.ny = 2147483647;
  o.nx = 1;
  // The largest block is 2147483647 / 8 rounded up, 268435456 rows. With the extra layers that is
  // 268435458 * 3 = 805306374 elements, which an int can count.
  EXPECT_EQ(Driver::CheckGridFitsProcs(o, {8, 1}), "");  // 268435456 + 2 rows of 3
}

// Every process gets rank 0's words, whatever its own argv holds.
TEST(Options, EveryProcessParsesRankZerosCommandLine) {
  const int rank = dvtest::WorldRank();
  std::vector<std::string> words = {"prog", "--ny", "17", "--monitor=3"};
  // The other ranks hold a word that gives kError when parsed locally, so kRun there proves that
  // rank 0's words were used. With a single process this branch is not taken.
  if (rank != 0) words = {"prog", "--bogus"};
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not be resized or edited while argv is in
  // use.
  for (std::string& w : words) argv.push_back(&w[0]);
  // Every process has to make this call, even though argc differs: 4 on rank 0 and 2 elsewhere.
  const ParseResult r = Driver::ParseOptionsCollective(static_cast<int>(argv.size()),
                                                       argv.data(), dvtest::WorldSize());
  EXPECT_EQ(r.status, ParseResult::kRun) << r.message;
  EXPECT_EQ(r.options.ny, 17);
  EXPECT_EQ(r.options.monitor, 3);

  // An empty command line on rank 0 gives the defaults everywhere.
  const ParseResult none = Driver::ParseOptionsCollective(1, argv.data(), dvtest::WorldSize());
  // An argc of 1 leaves only the program name. The words after it are still in argv but must be
  // ignored, so ny is back at 100 instead of 17.
  EXPECT_EQ(none.status, ParseResult::kRun);
  EXPECT_EQ(none.options.ny, 100);
}

TEST(Options, SolveVerdict) {
  // An empty string is the verdict for a converged solve; any other text is the reason for
  // failure.
  EXPECT_EQ(Driver::SolveFailure(true, 85, 1e-20, 1e-13, 2000), "");
  const std::string cap = Driver::SolveFailure(false, 3, 2.5, 1e-13, 3);
  EXPECT_NE(cap.find("the iteration cap --maxit 3 was reached without convergence"),
            std::string::npos)
      << cap;
  // Zero iterations are far below the cap of 2000, so the message has to blame the non-finite
  // value and not the cap. The infinity case below does the same after 12 iterations.
  const std::string nan =
      Driver::SolveFailure(false, 0, std::numeric_limits<double>::quiet_NaN(), 1e-13, 2000);
  EXPECT_NE(nan.find("is not finite (nan) after 0 iterations"), std::string::npos) << nan;
  const std::string inf =
      Driver::SolveFailure(false, 12, std::numeric_limits<double>::infinity(), 1e-13, 2000);
  EXPECT_NE(inf.find("is not finite (inf) after 12 iterations"), std::string::npos) << inf;
}

TEST(Options, CheckpointFieldsRoundTripAndEveryRejection) {
  Options o;  // the 100 x 200 run
  const Driver::RunPlan plan(o);
  const std::vector<int> procs = {2, 2};
  // The last argument fits the others: the default rtol 1e-12 times rho0 4.5e7 is 4.5e-5.
  const Dorvak::VTIFieldData good =
      Driver::CheckpointFields(plan, procs, 40, 106.6, 4.5e7, 4.5e-5);
  Driver::SavedState s;
  // ASSERT stops the test here, since the values in s mean something only after the check has
  // accepted the fields.
  ASSERT_EQ(Driver::CheckCheckpointFields(good, plan, &s), "");
  EXPECT_EQ(s.iteration, 40);
  EXPECT_EQ(s.rho, 106.6);
  EXPECT_EQ(s.rho0, 4.5e7);
  // The plan was made from options without --procs, so 2x2 can come only from the saved fields.
  EXPECT_EQ(s.procs, procs);
  EXPECT_FALSE(s.reproducible);
  Options exact;
  exact.reproducible = true;
  // Writer and reader differ in mode: the fields come from a reproducible run while plan does not
  // ask for it. The difference is accepted, and s, which held false from the first check, must
  // change to true.
  ASSERT_EQ(Driver::CheckCheckpointFields(
                Driver::CheckpointFields(Driver::RunPlan(exact), procs, 40, 106.6, 4.5e7, 4.5e-5),
                plan, &s),
            "");
  EXPECT_TRUE(s.reproducible);  // the writer's mode, whatever this run's

  struct Case {
    const char* what;
    // An edit can spoil either side of the comparison, the saved fields or the options of the run
    // that restarts. The lambdas capture nothing, which is what lets them convert to this plain
    // function pointer.
    void (*edit)(Dorvak::VTIFieldData&, Options&);
    const char* expected;
  };
  const Case cases[] = {
      {"no version", [](Dorvak::VTIFieldData& f, Options&) {
         // The entry is dropped by copying all the others into a new object; the doubles are kept,
         // so the version is the one thing missing.
         Dorvak::VTIFieldData g;
         for (const auto& e : f.Ints())
           if (e.first != "checkpoint_version") g.SetInt(e.first, e.second);
         for (const auto& e : f.Doubles()) g.SetDouble(e.first, e.second);
         f = g;
       }, "not a checkpoint of this program"},
      {"newer version", [](Dorvak::VTIFieldData& f, Options&) { f.SetInt("checkpoint_version", 2); },
       "checkpoint version 2 is not the supported version 1"},
      {"no rho", [](Dorvak::VTIFieldData& f, Options&) {
         // Same rebuild for a double. The version and the grid entries survive, so the check gets
         // as far as the missing rho.
         Dorvak::VTIFieldData g;
         for (const auto& e : f.Ints()) g.SetInt(e.first, e.second);
         for (const auto& e : f.Doubles())
           if (e.first != "rho") g.SetDouble(e.first, e.second);
         f = g;
       }, "incomplete checkpoint (no rho entry)"},
      {"other grid", [](Dorvak::VTIFieldData&, Options& opt) { opt.nx = 201; },
       "checkpoint grid size 200 in dimension 1 differs from this run's 201"},
      {"3-D run", [](Dorvak::VTIFieldData&, Options& opt) { opt.nz = 4; },
       "checkpoint of the 2-D model, this run is 3-D"},
      {"negative iteration", [](Dorvak::VTIFieldData& f, Options&) { f.SetInt("iteration", -1); },
       "invalid iteration count"},
      {"zero process extent", [](Dorvak::VTIFieldData& f, Options&) { f.SetInt("procs1", 0); },
       "invalid process grid"},
      {"NaN rho", [](Dorvak::VTIFieldData& f, Options&) { f.SetDouble("rho", std::nan("")); },
       "non-finite or negative rho/rho0"},
      {"sum mode 2", [](Dorvak::VTIFieldData& f, Options&) { f.SetInt("reproducible", 2); },
       "invalid sum mode in checkpoint"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the good fields and default options, so exactly one
    // thing is wrong at a time.
    Dorvak::VTIFieldData f = good;
    Options run;
    c.edit(f, run);
    Driver::SavedState out;
    // The plan is built after the edit on purpose: built earlier, it would miss the changed nx or
    // nz and those two cases would be accepted.
    const std::string why = Driver::CheckCheckpointFields(f, Driver::RunPlan(run), &out);
    EXPECT_NE(why.find(c.expected), std::string::npos)
        << c.what << "\n  got:      " << why << "\n  expected: " << c.expected;
  }
}
