#include "cmd/root.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/run/context.h"
#include "cmd/run/run_report.h"
#include "cmd/run/settings.h"
#include "cmd/tree.h"
#include "cmd/validate/checks.h"
#include "distros/distros.h"
#include "project/project.h"
#include "util/fs.h"
#include "util/interrupt.h"
#include "util/redact.h"

namespace cmd {

namespace {

std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    out.push_back(value.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// One CLI11 parser per command of the tree, with the flags it parses.
struct Binding {
  CommandNode* node = nullptr;
  CLI::App* app = nullptr;
  bool help = false;
  bool version = false;
  std::vector<std::string> positionals;
  std::vector<std::pair<const Flag*, CLI::Option*>> options;
};

class Parser {
 public:
  explicit Parser(CommandNode& root) {
    app_ = std::make_unique<CLI::App>(root.shortHelp, root.Name());
    bind(root, app_.get());
  }

  CLI::App& App() { return *app_; }

  // The bindings from the root down to the deepest command that was named.
  std::vector<Binding*> Path() {
    std::vector<Binding*> path{&bindings_.front()};
    while (true) {
      auto subs = path.back()->app->get_subcommands();
      if (subs.empty()) break;
      path.push_back(find(subs.front()));
    }
    return path;
  }

  // Whether `name` is a flag that takes a value on any command.
  bool TakesValue(std::string_view name) const { return valueFlags_.contains(std::string(name)); }

  // The long name of the boolean flag written as `arg` ("--cache", "-q") on
  // any command; "" when `arg` is not one.
  std::string BoolFlagName(const std::string& arg) const {
    auto found = boolFlags_.find(arg);
    return found != boolFlags_.end() ? found->second : "";
  }

 private:
  Binding* find(const CLI::App* app) {
    for (auto& b : bindings_) {
      if (b.app == app) return &b;
    }
    return nullptr;
  }

  void bind(CommandNode& node, CLI::App* app) {
    Binding& b = bindings_.emplace_back();
    b.node = &node;
    b.app = app;
    app->set_help_flag();
    app->allow_extras();
    if (!node.children.empty()) app->require_subcommand(0, 1);

    if (!node.disableFlagParsing) {
      app->add_flag("-h,--help", b.help);
      if (node.parent == nullptr) app->add_flag("--version", b.version);
      for (const auto* list : {&node.flags, &node.persistentFlags}) {
        for (const Flag& f : *list) addOption(b, f);
      }
      for (const Flag* f : node.InheritedFlags()) addOption(b, *f);
      if (node.children.empty()) app->add_option("args", b.positionals);
    }

    for (auto& child : node.children) {
      bind(*child, app->add_subcommand(child->Name(), child->shortHelp));
    }
  }

  void addOption(Binding& b, const Flag& f) {
    rememberFlag(f);
    const std::string names = f.shorthand != 0 ? fmt::format("-{},--{}", f.shorthand, f.name)
                                               : fmt::format("--{}", f.name);
    CLI::Option* opt = newOption(*b.app, names, f);
    if (f.kind == FlagKind::List) {
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    b.options.emplace_back(&f, opt);
  }

  // Notes whether `f` takes a value, for the checks made before parsing.
  void rememberFlag(const Flag& f) {
    if (f.TakesValue()) {
      valueFlags_.insert(f.name);
    } else {
      boolFlags_["--" + f.name] = f.name;
      if (f.shorthand != 0) boolFlags_[std::string{'-', f.shorthand}] = f.name;
    }
  }

  static CLI::Option* newOption(CLI::App& app, const std::string& names, const Flag& f) {
    switch (f.kind) {
      case FlagKind::Bool:
        if (f.all != nullptr) return boolOrAllOption(app, names, f);
        return app.add_flag(names, *std::get<bool*>(f.target));
      case FlagKind::Int:
        return app.add_option(names, *std::get<int*>(f.target));
      case FlagKind::Text:
        return app.add_option(names, *std::get<std::string*>(f.target));
      case FlagKind::List:
        return listOption(app, names, f);
    }
    return nullptr;
  }

  // A flag like any other, whose value may also be "all".
  static CLI::Option* boolOrAllOption(CLI::App& app, const std::string& names, const Flag& f) {
    bool* field = std::get<bool*>(f.target);
    bool* all = f.all;
    CLI::Option* opt = app.add_option(
        names,
        [field, all](const CLI::results_t& results) {
          if (results.empty()) return false;
          if (results.back() == "all") {
            *field = *all = true;
            return true;
          }
          bool on = false;
          if (!CLI::detail::lexical_cast(results.back(), on)) return false;
          *field = on;
          *all = false;
          return true;
        },
        "", false);
    opt->expected(0);
    return opt;
  }

  // Every use adds its comma-separated entries; the first use replaces the
  // default.
  static CLI::Option* listOption(CLI::App& app, const std::string& names, const Flag& f) {
    auto* field = std::get<std::vector<std::string>*>(f.target);
    CLI::Option* opt = app.add_option(names, [field](const CLI::results_t& results) {
      field->clear();
      for (const auto& r : results) {
        auto entries = splitList(r);
        field->insert(field->end(), entries.begin(), entries.end());
      }
      return true;
    });
    opt->type_size(1)->expected(1)->allow_extra_args(false);
    return opt;
  }

  std::unique_ptr<CLI::App> app_;
  std::deque<Binding> bindings_;
  std::set<std::string> valueFlags_;
  std::map<std::string, std::string> boolFlags_;  // "--name" and "-x" to the name
};

bool isFlag(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// Whether `arg` is a flag whose value is the next argument ("--destination /d").
bool takesSeparateValue(const std::string& arg, const Parser& parser) {
  return arg.starts_with("--") && arg.find('=') == std::string::npos &&
         parser.TakesValue(std::string_view(arg).substr(2));
}

// get parses no flags of its own: flags written between get and its
// sub-command belong to the sub-command, so they are moved behind its name.
void moveFlagsBehindGetSubcommand(std::vector<std::string>& args, const CommandNode& root,
                                  const Parser& parser) {
  std::size_t i = 0;
  while (i < args.size() && isFlag(args[i])) ++i;  // the root's flags take no values
  if (i == args.size() || args[i] != "get") return;
  const CommandNode* get = root.FindChild("get");
  if (get == nullptr) return;
  std::size_t start = ++i;
  while (i < args.size() && isFlag(args[i])) {
    i += takesSeparateValue(args[i], parser) ? 2 : 1;
  }
  if (i >= args.size() || get->FindChild(args[i]) == nullptr || i == start) return;
  std::rotate(args.begin() + static_cast<std::ptrdiff_t>(start),
              args.begin() + static_cast<std::ptrdiff_t>(i),
              args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
}

// "--name=" gives a flag that takes a value the empty text.
void expandEmptyValues(std::vector<std::string>& args, const Parser& parser) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    if (a.size() > 3 && a.starts_with("--") && a.ends_with("=") &&
        parser.TakesValue(std::string_view(a).substr(2, a.size() - 3))) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(a);
  }
  args = std::move(out);
}

void printError(std::ostream& err, const std::string& message, const CommandNode* usageOf) {
  err << "Error: " << util::RedactURLCredentials(message) << '\n';
  if (usageOf != nullptr) err << UsageText(*usageOf) << '\n';
  err.flush();
}

// A word a boolean flag accepts as its value, written --name=word.
bool isBooleanWord(std::string word) {
  std::ranges::transform(word, word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word == "true" || word == "false" || word == "yes" || word == "no" || word == "on" ||
         word == "off" || word == "1" || word == "0";
}

// A boolean flag takes a value only after "=": "--cache false" sets --cache
// and leaves "false" behind as a stray word. For such a word, how to write
// it; "" for any other word.
std::string booleanValueHint(const std::string& word, const std::vector<std::string>& args,
                             const Parser& parser) {
  if (!isBooleanWord(word)) return "";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != word) continue;
    if (std::string flag = parser.BoolFlagName(args[i - 1]); !flag.empty()) {
      return fmt::format("; to set a boolean flag write --{}={}", flag, word);
    }
  }
  return "";
}

// A word where `node` takes none: on a command with sub-commands an unknown
// command, with the names it may have meant; on any other an unknown
// argument.
std::string strayWord(const CommandNode& node, const std::string& word,
                      const std::vector<std::string>& args, const Parser& parser) {
  const std::string hint = booleanValueHint(word, args, parser);
  if (node.children.empty()) {
    return fmt::format("unknown argument \"{}\" for \"{}\"{}", word, node.CommandPath(), hint);
  }
  std::string message =
      fmt::format("unknown command \"{}\" for \"{}\"{}", word, node.CommandPath(), hint);
  if (auto close = node.SuggestionsFor(word); !close.empty()) {
    message += "\n\nDid you mean this?\n";
    for (const auto& name : close) message += "\t" + name + "\n";
  }
  return message;
}

// An argument that no parser recognised, and the command whose usage follows
// its message.
struct UnknownArgument {
  std::string message;
  const CommandNode* command = nullptr;
};

// The first argument that no parser recognised, in the order of the
// commands: an unknown flag is an error everywhere but on get, which shows
// its help whatever flags it is given; a word is an unknown command on a
// command with sub-commands and an unknown argument on the others, which take
// none.
std::optional<UnknownArgument> unknownArgument(const std::vector<Binding*>& path,
                                               const std::vector<std::string>& args,
                                               const Parser& parser) {
  for (const Binding* b : path) {
    const std::vector<std::string> rest = b->app->remaining();
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const std::string& r = rest[i];
      if (!isFlag(r)) return UnknownArgument{strayWord(*b->node, r, args, parser), b->node};
      if (!b->node->disableFlagParsing) {
        return UnknownArgument{fmt::format("unknown flag: {}", r), path.back()->node};
      }
      // Not parsed, so a value written apart from its flag is still here.
      if (takesSeparateValue(r, parser)) ++i;
    }
  }
  const Binding& leaf = *path.back();
  if (leaf.positionals.empty()) return std::nullopt;
  return UnknownArgument{strayWord(*leaf.node, leaf.positionals.front(), args, parser), leaf.node};
}

// The report and the list of missing files are written beside the mirror,
// never into it: there they could replace a file of the mirror, and the
// next manifest would list them as part of it. A place where they cannot be
// written is found before the first request, not after hours of download.
util::Status checkOutputPaths(const Settings& s) {
  for (const auto& [what, flag, path] :
       {std::tuple<std::string_view, std::string_view, const std::string&>{"report", "report",
                                                                           s.reportPath},
        {"missing list", "missing-list", s.missingList}}) {
    if (path.empty()) continue;
    if (!s.destination.empty() && util::PathWithin(path, s.destination)) {
      return util::Failf("--{} {} lies inside the destination {}: write it outside the mirror",
                         flag, path, s.destination);
    }
    const std::string dir = std::filesystem::path(path).parent_path().empty()
                                ? std::string(".")
                                : std::filesystem::path(path).parent_path().string();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return util::Failf("cannot write the {} {}: it is a directory", what, path);
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      return util::Fail(util::Error::Wrap(fmt::format("cannot write the {} {}", what, path),
                                          util::Error::System("access", dir, errno)));
    }
  }
  return {};
}

// The user information of every URL-like value the run was given (the
// proxy and base URL flags, any value with a scheme, the proxy variables of
// the environment) is masked in every message, summary and report.
void registerSecrets(const std::vector<std::string>& args) {
  constexpr std::string_view urlFlags[] = {"--outbound-proxy", "--base-url"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (const auto scheme = a.find("://"); scheme != std::string_view::npos) {
      const auto equals = a.find('=');
      util::RegisterSecretsOf(a.starts_with("--") && equals < scheme ? a.substr(equals + 1) : a);
    }
    for (std::string_view flag : urlFlags) {
      if (a == flag && i + 1 < args.size()) util::RegisterSecretsOf(args[i + 1]);
      if (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=')
        util::RegisterSecretsOf(std::string_view(a).substr(flag.size() + 1));
    }
  }
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    if (const char* v = std::getenv(name); v != nullptr) util::RegisterSecretsOf(v);
  }
}

// Everything after "--" is a positional argument of the command: taken
// out of `args` and returned.
std::vector<std::string> takeLiteralArguments(std::vector<std::string>& args) {
  std::vector<std::string> literal;
  if (auto dashes = std::ranges::find(args, "--"); dashes != args.end()) {
    literal.assign(dashes + 1, args.end());
    args.erase(dashes, args.end());
  }
  return literal;
}

// Parses `rawArgs`: the bindings from the root to the command named, its
// positional arguments added to the last. A command line in error is
// printed with the usage of its command, and gives nothing.
std::optional<std::vector<Binding*>> parseCommandLine(Parser& parser, const CommandNode& root,
                                                      const std::vector<std::string>& rawArgs,
                                                      std::ostream& err) {
  std::vector<std::string> args = rawArgs;
  const std::vector<std::string> literal = takeLiteralArguments(args);
  moveFlagsBehindGetSubcommand(args, root, parser);
  expandEmptyValues(args, parser);
  std::vector<std::string> reversed(args.rbegin(), args.rend());

  try {
    parser.App().parse(reversed);
  } catch (const CLI::ParseError& e) {
    printError(err, e.what(), parser.Path().back()->node);
    return std::nullopt;
  }

  std::vector<Binding*> path = parser.Path();
  Binding& leaf = *path.back();
  if (leaf.node->parent == nullptr && !literal.empty()) {
    printError(err, strayWord(*leaf.node, literal.front(), args, parser), leaf.node);
    return std::nullopt;
  }
  leaf.positionals.insert(leaf.positionals.end(), literal.begin(), literal.end());

  if (auto unknown = unknownArgument(path, args, parser)) {
    printError(err, unknown->message, unknown->command);
    return std::nullopt;
  }
  return path;
}

void warnDeprecatedFlags(const std::vector<Binding*>& path, std::ostream& err) {
  for (const Binding* b : path) {
    for (const auto& [flag, opt] : b->options) {
      if (!flag->deprecated.empty() && opt->count() > 0) {
        err << fmt::format("Flag --{} has been deprecated, {}\n", flag->name, flag->deprecated);
      }
    }
  }
}

// What the run was asked, before it starts: the flags it was given, the
// command and its arguments for the report.
void describeRun(CommandContext& ctx, const std::vector<Binding*>& path,
                 const std::vector<std::string>& rawArgs, const Settings& settings) {
  const CommandNode& node = *path.back()->node;
  ctx.SetCommandPath(node.CommandPath());
  for (const Binding* b : path) {
    for (const auto& [flag, opt] : b->options) {
      if (opt->count() > 0) ctx.MarkChanged(flag->name);
    }
  }
  RunReport& report = ctx.Report();
  report.command = node.CommandPath();
  if (auto space = report.command.find(' '); space != std::string::npos)
    report.command.erase(0, space + 1);
  for (const auto& arg : rawArgs) report.args.push_back(MaskCredentials(arg));
  report.dryrun = settings.dryrun && report.command.starts_with("get ");
}

// A validate run's error is also a problem of the report, of the kind the
// error names.
void recordError(RunReport& report, const util::Error& e) {
  report.error = e.Message();
  if (!report.command.starts_with("validate ")) return;
  const char* kind = e.Is(errPkg)       ? "package"
                     : e.Is(errReadme)  ? "readme"
                     : e.Is(errInvalid) ? "invalid"
                                        : "error";
  report.problems.push_back({kind, report.error});
}

// Writes the report of a run that ended with `exitStatus`; false (the error
// printed) when it cannot be written.
bool writeRunReport(const std::string& reportPath, RunReport& report, int exitStatus,
                    std::ostream& err) {
  const int signal = util::InterruptSignal();
  report.exitStatus = signal != 0 ? 128 + signal : exitStatus;
  report.end = std::chrono::system_clock::now();
  if (auto written = WriteReport(reportPath, report); !written) {
    printError(
        err,
        util::Error::Wrap(fmt::format("cannot write the report {}", reportPath), written.error())
            .Message(),
        nullptr);
    return false;
  }
  return true;
}

// Runs the command at the end of `path`: its summary, its error and its
// report; the exit status.
int runCommand(const Settings& settings, const Services& services,
               const std::vector<Binding*>& path, const std::vector<std::string>& rawArgs,
               std::ostream& out, std::ostream& err) {
  const Binding& leaf = *path.back();
  CommandNode& node = *leaf.node;
  CommandContext ctx(settings, services, out, err);
  describeRun(ctx, path, rawArgs, settings);
  RunReport& report = ctx.Report();

  auto status = node.run(ctx, leaf.positionals);
  // A run that could not write its manifest fails.
  if (status && !report.manifestError.empty()) status = util::Fail(report.manifestError);
  // A get run ends with what it did, on every path, after its last message.
  if (const auto& engine = ctx.Engine()) {
    report.record = engine->Record();
    report.hashedBytes = engine->BytesVerified();
  }
  if (ctx.Engine() && !settings.quietMode) PrintSummary(out, report);
  int exitStatus = 0;
  if (!status) {
    recordError(report, status.error());
    printError(err, report.error, ctx.UsageSilenced() ? nullptr : &node);
    exitStatus = 1;
  }
  if (!settings.reportPath.empty() && !writeRunReport(settings.reportPath, report, exitStatus, err))
    exitStatus = 1;
  return exitStatus;
}

}  // namespace

bool TestGateOpen() {
  const char* gate = std::getenv(kTestGateVariable);
  return gate != nullptr && *gate != '\0';
}

int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Services& services) {
  // Errors are values everywhere; an exception reaching this point (memory
  // exhaustion, a library failure) still ends the run as an error, not a crash.
  try {
    auto tree = BuildCommandTree(TestGateOpen());
    return RunCommandLine(*tree, args, out, err, services);
  } catch (const std::exception& e) {
    printError(err, e.what(), nullptr);
    return 1;
  }
}

int RunCommandLine(CommandTree& tree, const std::vector<std::string>& rawArgs, std::ostream& out,
                   std::ostream& err, const Services& services) {
  CommandNode& root = *tree.root;
  Parser parser(root);
  registerSecrets(rawArgs);
  const auto path = parseCommandLine(parser, root, rawArgs, err);
  if (!path) return 1;
  warnDeprecatedFlags(*path, err);

  const CommandNode& node = *path->back()->node;
  if (path->front()->version) {
    out << project::Version() << '\n';
    return 0;
  }
  bool help = std::ranges::any_of(*path, [](const Binding* b) { return b->help; });
  if (help || !node.run) {
    out << HelpText(node);
    out.flush();
    return 0;
  }

  // Refused before anything runs; no report is written there either.
  if (auto outside = checkOutputPaths(tree.settings); !outside) {
    printError(err, outside.error().Message(), nullptr);
    return 1;
  }
  return runCommand(tree.settings, services, *path, rawArgs, out, err);
}

int Execute(const std::vector<std::string>& args) { return Execute(args, std::cout, std::cerr); }

}  // namespace cmd
