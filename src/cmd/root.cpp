#include "cmd/root.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd/context.h"
#include "cmd/run_report.h"
#include "cmd/settings.h"
#include "cmd/tree.h"
#include "cmd/validate_common.h"
#include "distros/distros.h"
#include "getter/interrupt.h"
#include "project/project.h"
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
    std::string names = f.shorthand != 0 ? fmt::format("-{},--{}", f.shorthand, f.name)
                                         : fmt::format("--{}", f.name);
    if (f.TakesValue()) valueFlags_.insert(f.name);
    CLI::Option* opt = nullptr;
    switch (f.kind) {
      case FlagKind::Bool:
        opt = b.app->add_flag(names, *std::get<bool*>(f.target));
        break;
      case FlagKind::Int:
        opt = b.app->add_option(names, *std::get<int*>(f.target));
        break;
      case FlagKind::Text:
        opt = b.app->add_option(names, *std::get<std::string*>(f.target));
        break;
      case FlagKind::List: {
        // Every use adds its comma-separated entries; the first use replaces
        // the default.
        auto* field = std::get<std::vector<std::string>*>(f.target);
        opt = b.app->add_option(names, [field](const CLI::results_t& results) {
          field->clear();
          for (const auto& r : results) {
            auto entries = splitList(r);
            field->insert(field->end(), entries.begin(), entries.end());
          }
          return true;
        });
        opt->type_size(1)->expected(1)->allow_extra_args(false);
        break;
      }
    }
    if (f.kind == FlagKind::List) {
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    b.options.emplace_back(&f, opt);
  }

  std::unique_ptr<CLI::App> app_;
  std::deque<Binding> bindings_;
  std::set<std::string> valueFlags_;
};

bool isFlag(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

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
    const std::string& a = args[i];
    bool separateValue = a.starts_with("--") && a.find('=') == std::string::npos &&
                         parser.TakesValue(std::string_view(a).substr(2));
    i += separateValue ? 2 : 1;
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

// Arguments that no parser recognised: unknown flags are errors everywhere
// but on get; a word where the root expects a command is an unknown command.
std::string unknownArgument(const std::vector<Binding*>& path) {
  for (const Binding* b : path) {
    if (b->node->disableFlagParsing) continue;
    for (const std::string& r : b->app->remaining()) {
      if (isFlag(r)) return fmt::format("unknown flag: {}", r);
      if (b->node->parent == nullptr) {
        return fmt::format("unknown command \"{}\" for \"{}\"", r, b->node->CommandPath());
      }
    }
  }
  return "";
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

  // Everything after "--" is a positional argument of the command.
  std::vector<std::string> args = rawArgs;
  std::vector<std::string> literal;
  if (auto dashes = std::ranges::find(args, "--"); dashes != args.end()) {
    literal.assign(dashes + 1, args.end());
    args.erase(dashes, args.end());
  }
  moveFlagsBehindGetSubcommand(args, root, parser);
  expandEmptyValues(args, parser);
  std::vector<std::string> reversed(args.rbegin(), args.rend());

  try {
    parser.App().parse(reversed);
  } catch (const CLI::ParseError& e) {
    printError(err, e.what(), parser.Path().back()->node);
    return 1;
  }

  std::vector<Binding*> path = parser.Path();
  Binding& leaf = *path.back();
  CommandNode& node = *leaf.node;

  if (node.parent == nullptr && !literal.empty()) {
    printError(err, fmt::format("unknown command \"{}\" for \"{}\"", literal.front(), node.Name()),
               &node);
    return 1;
  }
  leaf.positionals.insert(leaf.positionals.end(), literal.begin(), literal.end());

  if (std::string unknown = unknownArgument(path); !unknown.empty()) {
    printError(err, unknown, &node);
    return 1;
  }

  for (const Binding* b : path) {
    for (const auto& [flag, opt] : b->options) {
      if (!flag->deprecated.empty() && opt->count() > 0) {
        err << fmt::format("Flag --{} has been deprecated, {}\n", flag->name, flag->deprecated);
      }
    }
  }

  if (path.front()->version) {
    out << project::Version() << '\n';
    return 0;
  }
  bool help = std::ranges::any_of(path, [](const Binding* b) { return b->help; });
  if (help || !node.run) {
    out << HelpText(node);
    out.flush();
    return 0;
  }

  CommandContext ctx(tree.settings, services, out, err);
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
  report.dryrun = tree.settings.dryrun && report.command.starts_with("get ");

  auto status = node.run(ctx, leaf.positionals);
  // A get run ends with what it did, on every path, after its last message.
  if (const auto& engine = ctx.Engine()) report.record = engine->Record();
  if (ctx.Engine() && !tree.settings.quietMode) PrintSummary(out, report);
  int exitStatus = 0;
  if (!status) {
    report.error = status.error().Message();
    if (report.command.starts_with("validate ")) {
      const util::Error& e = status.error();
      const char* kind = e.Is(errPkg) ? "package" : e.Is(errReadme) ? "readme"
                                                 : e.Is(errInvalid) ? "invalid"
                                                                    : "error";
      report.problems.push_back({kind, report.error});
    }
    printError(err, report.error, ctx.UsageSilenced() ? nullptr : &node);
    exitStatus = 1;
  }
  if (!tree.settings.reportPath.empty()) {
    const int signal = getter::InterruptSignal();
    report.exitStatus = signal != 0 ? 128 + signal : exitStatus;
    report.end = std::chrono::system_clock::now();
    if (auto written = WriteReport(tree.settings.reportPath, report); !written) {
      printError(err,
                 util::Error::Wrap(fmt::format("cannot write the report {}",
                                               tree.settings.reportPath),
                                   written.error())
                     .Message(),
                 nullptr);
      exitStatus = 1;
    }
  }
  return exitStatus;
}

int Execute(const std::vector<std::string>& args) { return Execute(args, std::cout, std::cerr); }

}  // namespace cmd
