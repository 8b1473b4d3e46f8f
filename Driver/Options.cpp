/*
 * Turns the command line into checked Options, and writes the help text. ParseOptionsCollective
 * gives all processes the words of world rank 0 and hands them to ParseOptions, which reads them
 * one by one through the small parsers and lookup tables, then checks the options against one
 * another. A parser reports bad input by throwing ParseError, which ParseOptions turns into an
 * error result. RunPlan derives its switches from finished Options, and CheckGridFitsProcs tests a
 * grid against a process grid. The preconditioner registry of the library feeds both the parsing
 * and the help, so the two agree on its names and options.
 */
#include "Options.h"

#include <mpi.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace Driver {

namespace {

// Message text for the bounds that ParsePositiveInt tests, 1 and INT_MAX; the two must change
// together.
const char* const kIntRange = "1 to 2147483647";

// Carries the full message for the user from a parser to the catch in ParseOptions.
struct ParseError {
  std::string message;
};

// The decimal integer in text, whole word, within [1, INT_MAX].
int ParsePositiveInt(const std::string& option, const std::string& text) {
  // Ends each message of this function, so a refused value is always answered with what would have
  // been accepted.
  const std::string accepted = std::string("; accepted: an integer from ") + kIntRange;
  if (text.empty()) throw ParseError{option + ": empty value" + accepted};
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  // strtoll skips leading blanks by itself, so " 5" would pass the end check; this character test
  // refuses it. "+7" still reads as 7, while "1-2" passes here but fails because strtoll stops at
  // the '-'.
  const bool digitsOnly = text.find_first_not_of("+-0123456789") == std::string::npos;
  if (end == begin || *end != '\0' || !digitsOnly)
    throw ParseError{option + ": '" + text + "' is not an integer" + accepted};
  // The comparison is made in long long, before the cast: 2147483648 is refused here instead of
  // being narrowed. Longer numbers saturate in strtoll and show as ERANGE. "-5" is a well-formed
  // integer, so it gets this message and not the one above.
  if (errno == ERANGE || v < 1 || v > INT_MAX)
    throw ParseError{option + ": " + text + " is out of range" + accepted};
  return static_cast<int>(v);
}

// The decimal number in text, whole word; `accepted` ends the messages. Range checks
// are the caller's.
double ParseNumber(const std::string& option, const std::string& text,
                   const std::string& accepted) {
  if (text.empty()) throw ParseError{option + ": empty value" + accepted};
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // strtod also reads "inf" and "nan", and returns infinity for a value such as 1e999. These are
  // returned as they are, which is why both callers test isfinite.
  const double v = std::strtod(begin, &end);
  if (end == begin || *end != '\0')
    throw ParseError{option + ": '" + text + "' is not a number" + accepted};
  return v;
}

double ParseRtol(const std::string& option, const std::string& text) {
  const std::string accepted = "; accepted: a number R with 0 < R < 1";
  const double v = ParseNumber(option, text, accepted);
  // Both ends are excluded. For --residual-rtol this matters beyond the number itself: RunPlan
  // takes a value above 0 as the sign that the residual test is on, so an accepted value always
  // switches it on.
  if (!std::isfinite(v) || !(v > 0.0) || !(v < 1.0))
    throw ParseError{option + ": " + text + " is out of range" + accepted};
  return v;
}

double ParseSeconds(const std::string& option, const std::string& text) {
  const std::string accepted = "; accepted: a number of seconds S >= 0 (0 = off)";
  const double v = ParseNumber(option, text, accepted);
  // Unlike ParseRtol this lets 0 through, since 0 is the way to switch the timeout off.
  if (!std::isfinite(v) || !(v >= 0.0))
    throw ParseError{option + ": " + text + " is out of range" + accepted};
  return v;
}

Dorvak::PreconditionerKind ParsePreconditioner(const std::string& option,
                                               const std::string& text) {
  const std::string accepted = "; accepted: " + Dorvak::PreconditionerNames();
  if (text.empty()) throw ParseError{option + ": empty value" + accepted};
  Dorvak::PreconditionerKind kind;
  // kind has no value until the lookup succeeds; the throw on failure keeps it from being read
  // unset.
  if (!Dorvak::PreconditionerFromName(text, &kind))
    throw ParseError{option + ": '" + text + "' is not a preconditioner of this program" +
                     accepted};
  return kind;
}

std::vector<int> ParseProcs(const std::string& option, const std::string& text) {
  // The wording covers 2-D and 3-D because the dimension count is not known here: --nz may still
  // follow on the command line. ParseOptions compares the two once all words are read.
  const std::string accepted =
      "; accepted: PYxPX (PZxPYxPX with --nz), positive integers whose product is the "
      "process count";
  std::vector<int> extents;
  std::size_t start = 0;
  while (true) {
    // Cuts the text at each 'x': "2x3" gives the parts "2" and "3", hence {2, 3}, slowest
    // dimension first. "2x", "x3" and "2xx3" each produce an empty part and are refused as
    // malformed.
    const std::size_t x = text.find('x', start);
    const std::string part = text.substr(start, x == std::string::npos ? x : x - start);
    // Only digits may pass, so signs and blanks are refused before strtoll could accept them; its
    // end pointer is therefore not needed below.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)
      throw ParseError{option + ": '" + text + "' is malformed" + accepted};
    errno = 0;
    const long long v = std::strtoll(part.c_str(), nullptr, 10);
    if (errno == ERANGE || v < 1 || v > INT_MAX)
      throw ParseError{option + ": '" + text + "' has an extent out of range" + accepted};
    extents.push_back(static_cast<int>(v));
    if (x == std::string::npos) break;
    start = x + 1;
  }
  // A lone number such as "4" gets through the loop as one extent and is refused here, as are four
  // or more.
  if (extents.size() < 2 || extents.size() > 3)
    throw ParseError{option + ": '" + text + "' is malformed" + accepted};
  return extents;
}

// The longest file name (the part after the last '/') a path option takes: the file is
// written as NAME.tmp first, and a name beyond NAME_MAX (255 on Linux) cannot be created.
constexpr std::size_t kMaxFileName = 255 - 4;
constexpr std::size_t kMaxPath = 4095 - 4;  // PATH_MAX with its NUL, less ".tmp"

// A file path: not empty, not an option word (a value beginning with '-', as in
// "--output --log" or "--checkpoint -", is refused rather than taken as a file name; a
// file whose name begins with '-' can be named ./-name), and short enough for the file
// system with the temporary suffix.
std::string ParsePath(const std::string& option, const std::string& text) {
  const std::string accepted = "; accepted: a file path";
  if (text.empty()) throw ParseError{option + ": empty file name" + accepted};
  // text[0] is valid because the empty case has been refused above.
  if (text[0] == '-')
    throw ParseError{option + ": '" + text + "' is not a file name (it begins with '-')" +
                     accepted + " (write ./" + text + " for a file of that name)"};
  const std::size_t slash = text.find_last_of('/');
  // Length of the part after the last slash: for "dir/a.vti" the size is 9 and the slash is at 3,
  // so 9 - 3 - 1 = 5.
  const std::size_t name = slash == std::string::npos ? text.size() : text.size() - slash - 1;
  if (name > kMaxFileName)
    throw ParseError{option + ": the file name is " + std::to_string(name) +
                     " characters long" + accepted + " whose last part has at most " +
                     std::to_string(kMaxFileName) + " characters"};
  if (text.size() > kMaxPath)
    throw ParseError{option + ": the path is " + std::to_string(text.size()) +
                     " characters long" + accepted + " of at most " + std::to_string(kMaxPath) +
                     " characters"};
  return text;
}

// The options that set one member from their value, by the value's kind.
template <class T>
struct NamedMember {
  const char* name;
  // A pointer to member, applied as o.*(opt->member), lets one branch of ParseOptions serve a
  // whole table.
  T Options::*member;
};
// A new row here is enough for an integer option to be parsed with the range 1 to INT_MAX.
// ParseOptions also compares the member pointers of some rows to record that they were given.
const NamedMember<int> kIntOptions[] = {{"--ny", &Options::ny},
                                        {"--nx", &Options::nx},
                                        {"--nz", &Options::nz},
                                        {"--maxit", &Options::maxit},
                                        {"--checkpoint-every", &Options::checkpointEvery}};
const NamedMember<double> kFactorOptions[] = {{"--rtol", &Options::rtol},
                                              {"--residual-rtol", &Options::residualRtol}};
const NamedMember<std::string> kPathOptions[] = {{"--output", &Options::output},
                                                 {"--checkpoint", &Options::checkpoint},
                                                 {"--restart", &Options::restart},
                                                 {"--coefficients", &Options::coefficients},
                                                 {"--rhs", &Options::rhs}};

// The match is exact, without abbreviations, so name must already be cut at its '='. The result
// points into the table, which lives as long as the program.
template <class T, std::size_t N>
const NamedMember<T>* FindOption(const NamedMember<T> (&table)[N], const std::string& name) {
  for (const NamedMember<T>& e : table)
    if (name == e.name) return &e;
  return nullptr;
}

// The registry's option of a preconditioner that the word names (--<pc>-<option>), or
// null; *owner is then that preconditioner's row.
const Dorvak::PreconditionerOption* FindPcOption(const std::string& name,
                                                 const Dorvak::PreconditionerInfo** owner) {
  // The option word is composed from the registry row and compared whole, so a preconditioner or
  // option added to the registry is recognised without a change here. *owner is written on a match
  // only.
  for (const Dorvak::PreconditionerInfo& info : Dorvak::PreconditionerInfos())
    for (const Dorvak::PreconditionerOption& opt : info.options)
      if (name == std::string("--") + info.name + "-" + opt.name) {
        *owner = &info;
        return &opt;
      }
  return nullptr;
}

// Lines of at most width characters from text's words, each after indent.
std::string Wrapped(const std::string& text, const std::string& first, const std::string& indent,
                    std::size_t width) {
  // line starts as first and later as indent, and width counts these too. With width 10, first "a:
  // ", indent of two blanks and text "bb cc dd": "a: bb cc" has 8 characters, adding " dd" would
  // make 11, so "dd" goes to a second line.
  std::string out, line = first;
  std::size_t at = 0;
  bool empty = true;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    // Repeated blanks yield empty words; skipping them collapses the blanks into one.
    if (word.empty()) continue;
    // The 1 is the joining blank. While a line holds no word yet it is not broken, so a word
    // longer than width gets a line of its own, overlong but uncut.
    if (!empty && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = indent;
      empty = true;
    }
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  // The last line has not been written in the loop; an empty text still returns first on a line.
  return out + line + "\n";
}

// The registry row of a parsed kind (every kind ParseOptions accepts has one).
const Dorvak::PreconditionerInfo& RowOf(Dorvak::PreconditionerKind kind) {
  const Dorvak::PreconditionerInfo* row = Dorvak::FindPreconditioner(kind);
  // This is not a ParseError: RunPlan is built outside the try block of ParseOptions, and a kind
  // without a row is a fault in the program and not in the user's input.
  if (!row)
    throw Dorvak::DV_Exception(("RunPlan: no preconditioner of kind " +
                                std::to_string(static_cast<int>(kind)) + " in the registry")
                                   .c_str());
  return *row;
}

}  // namespace

// A positive nz is what selects the 3-D model. The slowest dimension comes first, the same order
// as the process extents, so CheckGridFitsProcs can pair grid[d] with procs[d].
std::vector<int> Options::Grid() const {
  if (nz > 0) return {nz, ny, nx};
  return {ny, nx};
}

// Works out once what follows from the options. The last initializer reads the member pc and not
// o.pc, so pc must be declared before pcPhases in the class, since members are initialised in
// declaration order. Phases are wanted only if the preconditioner has its own and --log or
// --monitor will show them. Throws when the registry has no row for o.pc.
RunPlan::RunPlan(const Options& o)
    : options(o),
      pc(RowOf(o.pc)),
      multigrid(o.pc == Dorvak::PreconditionerKind::kMultigrid),
      residualTest(o.residualRtol > 0.0),
      pcPhases(pc.ownPhases && (o.log || o.monitor > 0)) {}

// The reverse of ParseProcs: {2, 3} gives "2x3", and an empty list gives an empty string.
std::string ProcsText(const std::vector<int>& procs) {
  std::string s;
  for (std::size_t d = 0; d < procs.size(); ++d) s += (d ? "x" : "") + std::to_string(procs[d]);
  return s;
}

// Works in two passes: the loop stores each option by itself, and the checks after it compare
// options with one another, so their order on the command line does not matter. The first error
// ends the work and leaves the options partly filled, so a caller must look at status before using
// them. When an option is repeated, the later value replaces the earlier one.
ParseResult ParseOptions(const std::vector<std::string>& args, int worldSize) {
  ParseResult result;
  Options& o = result.options;
  // checkpointEvery alone cannot tell a given value from the default, so the use of the option is
  // remembered for the check at the end.
  bool everyGiven = false;
  // Kept until the loop is over, because the --pc that an option belongs to may come after it.
  std::vector<std::pair<std::string, Dorvak::PreconditionerKind>> pcOptionsGiven;
  try {
    for (std::size_t k = 0; k < args.size(); ++k) {
      const std::string& word = args[k];
      std::string name = word, value;
      bool inlineValue = false;
      const std::size_t eq = word.find('=');
      // The cut is at the first '=', so "--output=a=b" gives the value "a=b". Words with a single
      // dash are not cut: "-h=1" stays whole and ends as an unknown option.
      if (word.compare(0, 2, "--") == 0 && eq != std::string::npos) {
        name = word.substr(0, eq);
        value = word.substr(eq + 1);
        inlineValue = true;
      }
      // The option's value: after '=' or the next word.
      auto take = [&](const char* what) -> std::string {
        if (inlineValue) return value;
        if (k + 1 >= args.size())
          throw ParseError{name + " needs a value: " + what};
        // Advances the loop's own counter, so the value is not read again as an option. Call take
        // at most once per word. The next word is taken whatever it looks like: in "--ny --nx 5"
        // the value is "--nx", which ParsePositiveInt refuses.
        return args[++k];
      };
      auto flag = [&] {
        // Without this, "--log=no" would switch the log on.
        if (inlineValue) throw ParseError{name + " takes no value"};
      };

      const std::string intWhat = std::string("an integer from ") + kIntRange;
      if (name == "--help" || name == "-h") {
        flag();
        // The loop goes on after --help, so a bad word elsewhere on the line still turns the
        // result into an error.
        result.status = ParseResult::kHelp;
      } else if (const auto* opt = FindOption(kIntOptions, name)) {
        o.*(opt->member) = ParsePositiveInt(name, take(intWhat.c_str()));
        if (opt->member == &Options::checkpointEvery) everyGiven = true;
        // Records which extents the user named, always in the order z, y, x, also for a 2-D grid
        // where Grid() has only two entries.
        if (opt->member == &Options::nz) o.gridGiven[0] = true;
        if (opt->member == &Options::ny) o.gridGiven[1] = true;
        if (opt->member == &Options::nx) o.gridGiven[2] = true;
      } else if (const auto* opt = FindOption(kFactorOptions, name)) {
        o.*(opt->member) = ParseRtol(name, take("a number R with 0 < R < 1"));
      } else if (const auto* opt = FindOption(kPathOptions, name)) {
        o.*(opt->member) = ParsePath(name, take("a file path"));
      } else if (name == "--procs") {
        o.procs = ParseProcs(name, take("PYxPX (PZxPYxPX with --nz)"));
      } else if (name == "--pc") {
        o.pc = ParsePreconditioner(name, take(Dorvak::PreconditionerNames().c_str()));
      } else if (name == "--monitor") {
        // The period is taken only from '='. A bare --monitor cannot tell whether the next word
        // belongs to it, so "--monitor 5" sets the period to 1 and then fails on the unexpected
        // argument "5".
        o.monitor = inlineValue ? ParsePositiveInt(name, value) : 1;
      } else if (name == "--wait-timeout") {
        o.waitTimeout = ParseSeconds(name, take("a number of seconds S >= 0 (0 = off)"));
      } else if (const Dorvak::PreconditionerInfo* owner = nullptr;
                 const auto* opt = FindPcOption(name, &owner)) {
        const std::string text = take(opt->accepted);
        // The registry's own setter both checks the text and stores it in pcSettings; the parser
        // knows neither the type nor the range.
        if (!opt->set(text, o.pcSettings))
          throw ParseError{name + ": '" + text + "' is not accepted; accepted: " +
                           opt->accepted};
        pcOptionsGiven.emplace_back(name, owner->kind);
      } else if (name == "--view") {
        flag();
        o.view = true;
      } else if (name == "--log") {
        flag();
        o.log = true;
      } else if (name == "--reproducible") {
        flag();
        o.reproducible = true;
      } else if (word.compare(0, 1, "-") == 0) {
        // Must come after all the option branches, since it matches any remaining word with a
        // dash. It shows word and not name, so the user sees what was typed, with its '=' part.
        throw ParseError{"unknown option '" + word + "'; see --help for the options"};
      } else {
        throw ParseError{"unexpected argument '" + word + "'; the program takes options only"};
      }
    }
    // Leaves before the checks between options: a request for help is not refused because, say,
    // --rhs lacks its --coefficients.
    if (result.status == ParseResult::kHelp) return result;

    if (!o.procs.empty()) {
      const std::size_t dims = static_cast<std::size_t>(o.Dims());
      // With --coefficients the file decides the dimension count (checked with it).
      if (o.procs.size() != dims && o.coefficients.empty())
        throw ParseError{"--procs: '" + ProcsText(o.procs) + "' has " +
                         std::to_string(o.procs.size()) + " extents but the " +
                         std::to_string(dims) + "-D model needs " + std::to_string(dims) +
                         "; accepted: PYxPX, or PZxPYxPX with --nz"};
      long long product = 1;
      for (int e : o.procs) product *= e;  // at most 3 extents below 2^31: no overflow
      if (product != worldSize)
        throw ParseError{"--procs: " + ProcsText(o.procs) + " makes " +
                         std::to_string(product) + " processes but the job has " +
                         std::to_string(worldSize) +
                         "; accepted: extents whose product is " + std::to_string(worldSize)};
    }
    // o.pc is final by now, so "--pc" may stand before or after the options that belong to it. An
    // option of another preconditioner is refused and not silently ignored.
    for (const auto& given : pcOptionsGiven)
      if (given.second != o.pc)
        throw ParseError{given.first + " is an option of --pc " +
                         Dorvak::PreconditionerName(given.second) + "; this run uses --pc " +
                         Dorvak::PreconditionerName(o.pc) + " (add --pc " +
                         Dorvak::PreconditionerName(given.second) + ")"};
    if (!o.rhs.empty() && o.coefficients.empty())
      throw ParseError{"--rhs needs --coefficients FILE (the grid and k come from it)"};
    if (everyGiven && o.checkpoint.empty())
      throw ParseError{"--checkpoint-every needs --checkpoint FILE"};
  } catch (const ParseError& e) {
    // Overrides a kHelp set earlier. Only ParseError is caught here; other exceptions pass through
    // to the caller.
    result.status = ParseResult::kError;
    result.message = e.message;
  }
  return result;
}

// Collective over MPI_COMM_WORLD. Only the argv of world rank 0 is used; the others parse a copy
// of it. With the same worldSize they all reach the same result, so no process goes on while
// another stops on an error.
ParseResult ParseOptionsCollective(int argc, char** argv, int worldSize) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // The words as one buffer of NUL-terminated strings.
  std::string packed;
  // Starts at 1 to leave out the program name. A NUL after each word, not a blank, keeps blanks
  // inside words and preserves empty words.
  if (rank == 0)
    for (int k = 1; k < argc; ++k) packed.append(argv[k]).push_back('\0');
  unsigned long long length = packed.size();
  // The length goes first because the other processes must size their buffer before the text
  // arrives.
  MPI_Bcast(&length, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
  packed.resize(length);
  if (length > 0) {
    // Broadcast in pieces below INT_MAX bytes (command lines are far shorter).
    for (unsigned long long off = 0; off < length; off += INT_MAX / 2) {
      // The last piece takes what is left: a length of 3000000000 goes as 1073741823, 1073741823
      // and 852516354 bytes.
      const unsigned long long n = std::min<unsigned long long>(INT_MAX / 2, length - off);
      MPI_Bcast(&packed[off], static_cast<int>(n), MPI_CHAR, 0, MPI_COMM_WORLD);
    }
  }
  std::vector<std::string> args;
  for (std::size_t start = 0; start < packed.size();) {
    // A NUL is always found, since the packing puts one after each word. Two in a row give an
    // empty word, which reaches ParseOptions as such.
    const std::size_t end = packed.find('\0', start);
    args.push_back(packed.substr(start, end - start));
    start = end + 1;
  }
  return ParseOptions(args, worldSize);
}

// Builds the --pc part of the help from the registry: first a line or more for each
// preconditioner, then one entry for each of their options.
std::string PreconditionerUsage() {
  // 24 blanks, the column at which the descriptions in UsageText start; the two must stay equal
  // for the help to line up.
  const std::string indent(24, ' ');
  std::string s = "  --pc NAME             preconditioner (default bjacobi), one of:\n";
  for (const Dorvak::PreconditionerInfo& info : Dorvak::PreconditionerInfos())
    s += Wrapped(info.description, indent + info.name + ": ", indent + "  ", 88);
  for (const Dorvak::PreconditionerInfo& info : Dorvak::PreconditionerInfos())
    for (const Dorvak::PreconditionerOption& opt : info.options) {
      std::string head = std::string("  --") + info.name + "-" + opt.name + " " + opt.value;
      // A head of up to 22 characters is padded to 24, which leaves at least two blanks before the
      // text; one of 23 or more gets its own line.
      if (head.size() + 1 < indent.size()) {
        head += std::string(indent.size() - head.size(), ' ');
      } else {  // a long name: the text starts on the next line
        s += head + "\n";
        head = indent;
      }
      s += Wrapped(std::string("with --pc ") + info.name + ": " + opt.help + "; accepted: " +
                       opt.accepted,
                   head, indent, 88);
    }
  return s;
}

// Apart from the part made by PreconditionerUsage this text is written by hand, so a new option,
// default or exit status has to be entered here as well.
std::string UsageText(const std::string& program) {
  std::ostringstream os;
  os << "Usage: mpiexec -n P " << program << " [options]\n"
     << "Solves the model diffusion problem by preconditioned CG (block-Jacobi ILU(0) unless\n"
     << "--pc says otherwise) and prints a five-line report. Without options: the 100 x 200\n"
     << "grid, as always.\n"
     << "\n"
     << "  --ny N, --nx N        grid points in Y and X (default 100 x 200); every process\n"
     << "                        needs at least one row and one column\n"
     << "  --nz N                3-D model with N planes in Z (grid nz x ny x nx)\n"
     << "  --procs PYxPX         process grid (PZxPYxPX with --nz); product = P\n"
     << "                        (default: automatic; with --pc mg x is kept whole when\n"
     << "                        the other extents can take the processes, z split before\n"
     << "                        y in 3-D; otherwise as MPI_Dims_create chooses)\n"
     << "  --rtol R              stop when rho <= (rho0 + 0.1) * R, 0 < R < 1 (default 1e-12)\n"
     << "                        (rho = (z, r), z the preconditioned residual)\n"
     << "  --residual-rtol R     also stop when ||F - A U||_2 <= R ||F - A U0||_2, 0 < R < 1\n"
     << "                        (r of the CG recurrence; one more global sum per iteration);\n"
     << "                        the --rtol test stays on: whichever is met first stops\n"
     << PreconditionerUsage()
     << "  --maxit N             iteration cap (default 2000)\n"
     << "  --monitor[=K]         print iteration, rho and rho/rho0 every K iterations (K=1),\n"
     << "                        and ||r||/||r0|| with --residual-rtol\n"
     << "  --log                 per-phase timing table (max over ranks) at the end\n"
     << "  --output FILE.vti     write the final U and F as VTK ImageData (ParaView opens it)\n"
     << "  --checkpoint FILE     save the solver state (a .vti file) every K iterations and\n"
     << "                        at the end of the solve; SIGTERM or SIGUSR1 then saves the\n"
     << "                        current iteration and ends the run (status 3)\n"
     << "  --checkpoint-every K  checkpoint period (default 100)\n"
     << "  --restart FILE        continue from a checkpoint (same grid; exact with the same\n"
     << "                        --pc and sum mode (--reproducible or not) on the same\n"
     << "                        process grid, or on any process grid with --reproducible\n"
     << "                        --pc jacobi; a fresh set-up from the saved U otherwise,\n"
     << "                        announced on stderr when the sum mode differs)\n"
     << "  --reproducible        every global sum (the inner products, the norms, the\n"
     << "                        report's rr) is the correctly rounded exact sum of its\n"
     << "                        terms; with --pc jacobi the whole report (but the process\n"
     << "                        count and the time) and the --output file are then the same\n"
     << "                        at every process count, process grid and MPI library, and a\n"
     << "                        restart on another process grid continues exactly; with\n"
     << "                        bjacobi the preconditioner (one block per process) still\n"
     << "                        depends on the process grid, and so do the results\n"
     << "  --coefficients FILE.vti  solve your own field instead of the model problem:\n"
     << "                        -div(K grad u) = f on the unit square (cube), u = 0 on the\n"
     << "                        boundary, by cell-centred finite volumes (harmonic means of\n"
     << "                        k on the faces). FILE holds the Float64 point array k, or\n"
     << "                        kx, ky (and kz in 3-D) for an anisotropic K, every value\n"
     << "                        finite and > 0; its grid sets --ny, --nx (and --nz for a\n"
     << "                        3-D file), which may then be given only with the same\n"
     << "                        values. Written by scripts/make-field or the library's\n"
     << "                        WriteVTI; each process reads its block\n"
     << "  --rhs FILE.vti        f from the array f of FILE (same grid; finite values);\n"
     << "                        default f = 1\n"
     << "  --wait-timeout SECONDS  end the job with a message naming the wait when a library\n"
     << "                        wait lasts longer than SECONDS (0 = off, the default; also\n"
     << "                        DV_WAIT_TIMEOUT)\n"
     << "  --view                before the solve, print what the preconditioner built (for\n"
     << "                        mg the levels: sizes, coarsened dimensions, kept terms,\n"
     << "                        the smoother and the coarsest solve; for bjacobi the\n"
     << "                        blocks) and the CG controls\n"
     << "  --help                this text\n"
     << "\n"
     << "Exit status: 0 converged; 1 the solve failed (non-finite rho or --maxit reached)\n"
     << "or an output or checkpoint file could not be written (the older file stays\n"
     << "whole); 2 bad options, file options naming the same file, a bad restart file or a\n"
     << "bad field file (--coefficients, --rhs); 3 stopped by SIGTERM or SIGUSR1 with\n"
     << "--checkpoint after saving a checkpoint of the current iteration (continue with\n"
     << "--restart).\n";
  return os.str();
}

// Returns an empty string when the grid fits, otherwise the message for the user. procs needs at
// least as many extents as the grid has dimensions, in the same order, as no size is checked here.
// The options must already hold the final grid.
std::string CheckGridFitsProcs(const Options& options, const std::vector<int>& procs) {
  const std::vector<int> grid = options.Grid();
  static const char* const names2[] = {"--ny", "--nx"};
  static const char* const names3[] = {"--nz", "--ny", "--nx"};
  // The option names follow the order of Grid(), so names[d] belongs to grid[d].
  const char* const* names = grid.size() == 3 ? names3 : names2;
  for (std::size_t d = 0; d < grid.size(); ++d) {
    if (grid[d] < procs[d])
      return std::string("grid too small for the process grid ") + ProcsText(procs) + ": " +
             names[d] + " " + std::to_string(grid[d]) + " leaves a process without points; accepted: " +
             names[d] + " from " + std::to_string(procs[d]) + " to 2147483647";
  }
  // The largest block with one ghost layer on each side must be addressable by int.
  // 64-bit arithmetic: a grid size near INT_MAX plus the rounding would overflow int; the
  // product stops growing once it passes the bound.
  long long elements = 1;
  // Points per process rounded up, plus two ghost layers: 100 rows over 3 processes give (100 + 2)
  // / 3 = 34, and 36 with ghosts. A 100 x 200 grid on 2 x 2 processes gives 52 * 102 = 5304
  // elements.
  for (std::size_t d = 0; d < grid.size() && elements <= INT_MAX; ++d)
    elements *= (static_cast<long long>(grid[d]) + procs[d] - 1) / procs[d] + 2;
  if (elements > INT_MAX)
    return "grid too large for the process grid " + ProcsText(procs) +
           ": a block with its ghost layers exceeds 2147483647 elements; accepted: grids "
           "whose blocks stay below that (more processes or fewer points)";
  return std::string();
}

}  // namespace Driver
