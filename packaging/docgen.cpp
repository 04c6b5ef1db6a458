// Writes the manual page and the bash completion script from the program's
// own command tree and help pages, so that neither can list a command, a
// flag or a help text other than the ones the program prints.
//
//   vntl-docgen man TEMPLATE OUTPUT     fills the page's template
//   vntl-docgen bash-completion OUTPUT  writes the completion script
//
// The help page of each command is taken exactly as `COMMAND --help` prints
// it, read back into its parts (description, usage, examples, sub-commands,
// flags) and laid out for the target format.

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "cmd/tree.h"
#include "project/project.h"

namespace {

struct HelpLine {
  std::string left;   // "-q, --quiet" or "--destination string"; a command's name
  std::string right;  // the help text, with its default when help shows one
};

// One help page read back into its parts.
struct HelpPage {
  std::vector<std::string> path;  // command names below the program
  std::string description;
  std::vector<std::string> usage;
  std::vector<std::string> examples;
  std::vector<HelpLine> commands;
  std::vector<HelpLine> flags;
  std::vector<HelpLine> globalFlags;
};

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// A column line of the help: the left part, three or more blanks, the text.
HelpLine splitColumns(const std::string& line) {
  std::string t = trim(line);
  auto gap = t.find("   ");
  if (gap == std::string::npos) return {t, ""};
  return {t.substr(0, gap), trim(t.substr(gap))};
}

std::string helpFor(const std::vector<std::string>& path, bool testGate) {
  std::vector<std::string> args = path;
  args.emplace_back("--help");
  std::ostringstream out;
  std::ostringstream err;
  auto tree = cmd::BuildCommandTree(testGate);
  if (cmd::RunCommandLine(*tree, args, out, err) != 0) {
    throw std::runtime_error(
        fmt::format("help of \"{}\" failed: {}", fmt::join(path, " "), err.str()));
  }
  return out.str();
}

HelpPage readHelp(const std::vector<std::string>& path, bool testGate) {
  HelpPage page;
  page.path = path;
  std::istringstream in(helpFor(path, testGate));
  std::string line;
  std::string section = "description";
  std::vector<std::string> description;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.ends_with(":") && line[0] != ' ') {
      section = line;
      continue;
    }
    if (line.starts_with("Use \"")) continue;  // the closing hint
    if (section == "description") {
      description.push_back(line);
    } else if (section == "Usage:") {
      page.usage.push_back(trim(line));
    } else if (section == "Examples:") {
      page.examples.push_back(trim(line));
    } else if (section == "Available Commands:") {
      page.commands.push_back(splitColumns(line));
    } else if (section == "Flags:") {
      page.flags.push_back(splitColumns(line));
    } else if (section == "Global Flags:") {
      page.globalFlags.push_back(splitColumns(line));
    } else {
      throw std::runtime_error(fmt::format("unexpected help section {}", section));
    }
  }
  for (const auto& d : description) {
    if (!page.description.empty()) page.description += ' ';
    page.description += d;
  }
  return page;
}

// Every command of the tree, parents before children, in the tree's order.
void collectPaths(const cmd::CommandNode& node, std::vector<std::string> path,
                  std::vector<std::vector<std::string>>& out) {
  if (node.parent != nullptr) path.push_back(node.Name());
  out.push_back(path);
  for (const auto& child : node.children) collectPaths(*child, path, out);
}

// The help page of every command, with the test gate open or closed.
std::vector<HelpPage> readAllHelp(bool testGate) {
  auto tree = cmd::BuildCommandTree(testGate);
  std::vector<std::vector<std::string>> paths;
  collectPaths(*tree->root, {}, paths);
  std::vector<HelpPage> pages;
  for (const auto& p : paths) pages.push_back(readHelp(p, testGate));
  return pages;
}

std::string commandName(const HelpPage& page) {
  std::string name = "vntl-offline-downloader";
  for (const auto& p : page.path) name.append(" ").append(p);
  return name;
}

// ---- manual page ----

// Text for a roff line: backslashes, minus signs and quotes escaped so that
// the page shows the characters the help prints, and a leading dot kept from
// being read as a request.
std::string roff(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\\') {
      out += "\\e";
    } else if (ch == '-') {
      out += "\\-";
    } else if (ch == '\'') {
      out += "\\(aq";  // a straight quote, as the help prints it
    } else if (ch == '`') {
      out += "\\(ga";
    } else {
      out += ch;
    }
  }
  if (!out.empty() && out[0] == '.') out.insert(0, "\\&");
  return out;
}

// "--destination string" as bold flag names and an italic value type.
std::string roffFlag(const std::string& left) {
  auto space = left.rfind(' ');
  bool typed = space != std::string::npos && left[space + 1] != '-';
  std::string names = typed ? left.substr(0, space) : left;
  std::string out = fmt::format("\\fB{}\\fR", roff(names));
  if (typed) out += fmt::format(" \\fI{}\\fR", roff(left.substr(space + 1)));
  return out;
}

std::string roffLines(const std::vector<HelpLine>& lines, bool flags) {
  std::string out;
  for (const auto& l : lines) {
    out += ".TP\n";
    out += flags ? roffFlag(l.left) : fmt::format("\\fB{}\\fR", roff(l.left));
    out += fmt::format("\n{}\n", roff(l.right));
  }
  return out;
}

std::string roffBlock(const std::vector<std::string>& lines) {
  std::string out = ".PP\n.RS\n.nf\n";
  for (const auto& l : lines) out += roff(l) + "\n";
  return out + ".fi\n.RE\n";
}

std::string synopsis(const std::vector<HelpPage>& pages) {
  std::string out;
  for (const auto& page : pages) {
    if (!page.commands.empty()) continue;  // groups only show help
    out += ".br\n\\fBvntl\\-offline\\-downloader";
    for (const auto& p : page.path) out.append(" ").append(roff(p));
    out += "\\fR [\\fIflags\\fR]\n";
  }
  out += ".br\n\\fBvntl\\-offline\\-downloader\\fR [\\fIcommand\\fR] \\fB\\-\\-help\\fR\n";
  out += ".br\n\\fBvntl\\-offline\\-downloader \\-\\-version\\fR\n";
  return out;
}

std::string commands(const std::vector<HelpPage>& pages) {
  std::string out;
  for (const auto& page : pages) {
    out += fmt::format(".SS \"{}\"\n", roff(commandName(page)));
    out += roff(page.description) + "\n";
    out += fmt::format(".PP\nUsage:\n{}", roffBlock(page.usage));
    if (!page.examples.empty()) out += fmt::format(".PP\nExamples:\n{}", roffBlock(page.examples));
    if (!page.commands.empty())
      out += fmt::format(".PP\nCommands:\n{}", roffLines(page.commands, false));
    if (!page.flags.empty()) out += fmt::format(".PP\nFlags:\n{}", roffLines(page.flags, true));
    if (!page.globalFlags.empty()) {
      out += fmt::format(".PP\nGlobal flags:\n{}", roffLines(page.globalFlags, true));
    }
  }
  return out;
}

// The flags that only the test gate adds, each with the commands it is on.
std::string gatedFlags(const std::vector<HelpPage>& closed, const std::vector<HelpPage>& open) {
  std::set<std::string> known;
  for (const auto& page : closed) {
    for (const auto& f : page.flags) known.insert(commandName(page) + "\n" + f.left);
  }
  std::vector<std::pair<HelpLine, std::vector<std::string>>> extra;
  for (const auto& page : open) {
    for (const auto& f : page.flags) {
      if (known.contains(commandName(page) + "\n" + f.left)) continue;
      std::string where = fmt::format("{}", fmt::join(page.path, " "));
      bool found = false;
      for (auto& [line, on] : extra) {
        if (line.left == f.left && line.right == f.right) {
          on.push_back(where);
          found = true;
        }
      }
      if (!found) extra.push_back({f, {where}});
    }
  }
  std::string out = ".RS\n";
  for (const auto& [line, on] : extra) {
    out += fmt::format(".TP\n{} ({})\n{}\n", roffFlag(line.left),
                       roff(fmt::format("{}", fmt::join(on, ", "))), roff(line.right));
  }
  return out + ".RE\n";
}

void replaceAll(std::string& text, const std::string& key, const std::string& value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read {}", path));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", path));
}

std::string manPage(const std::string& templ) {
  auto open = readAllHelp(true);
  auto closed = readAllHelp(false);
  std::string page = templ;
  replaceAll(page, "@VERSION@", roff(std::string(project::Version())));
  replaceAll(page, "@DEFAULT_BASE_URL@", roff(std::string(project::DefaultBaseURL())));
  replaceAll(page, "@SYNOPSIS@\n", synopsis(closed));
  replaceAll(page, "@COMMANDS@\n", commands(closed));
  replaceAll(page, "@GATED_FLAGS@\n", gatedFlags(closed, open));
  return page;
}

// ---- bash completion ----

bool takesValue(const std::string& left) {
  auto space = left.rfind(' ');
  return space != std::string::npos && left[space + 1] != '-';
}

// The long and short names of a flag line: "-q, --quiet" gives both.
std::vector<std::string> flagNames(const std::string& left) {
  std::string names = takesValue(left) ? left.substr(0, left.rfind(' ')) : left;
  std::vector<std::string> out;
  std::istringstream in(names);
  std::string n;
  while (in >> n) {
    if (n.ends_with(",")) n.pop_back();
    out.push_back(n);
  }
  return out;
}

std::string words(const std::vector<HelpLine>& lines, bool flags) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (flags) {
      for (auto& n : flagNames(l.left)) out.push_back(n);
    } else {
      out.push_back(l.left);
    }
  }
  return fmt::format("{}", fmt::join(out, " "));
}

std::string bashCompletion() {
  auto closed = readAllHelp(false);
  auto open = readAllHelp(true);

  // Every flag that takes a value, on any command, with the gate open: the
  // scan for the command path skips their values.
  std::set<std::string> valueFlags;
  for (const auto& page : open) {
    for (const auto* list : {&page.flags, &page.globalFlags}) {
      for (const auto& f : *list) {
        if (takesValue(f.left)) {
          for (auto& n : flagNames(f.left)) valueFlags.insert(n);
        }
      }
    }
  }
  // Hidden flags are not offered, but their values are skipped all the same.
  auto tree = cmd::BuildCommandTree(true);
  std::vector<const cmd::CommandNode*> nodes{tree->root.get()};
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (const auto* list : {&nodes[i]->flags, &nodes[i]->persistentFlags}) {
      for (const auto& f : *list) {
        if (f.TakesValue()) valueFlags.insert(fmt::format("--{}", f.name));
      }
    }
    for (const auto& c : nodes[i]->children) nodes.push_back(c.get());
  }

  std::string subcommandCases;
  std::string wordCases;
  std::string gatedCases;
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const HelpPage& page = closed[i];
    std::string path = fmt::format("{}", fmt::join(page.path, " "));
    if (!page.commands.empty()) {
      subcommandCases +=
          fmt::format("@I@\"{}\") subcommands=\"{}\" ;;\n", path, words(page.commands, false));
    }
    std::string flags = words(page.flags, true);
    std::string global = words(page.globalFlags, true);
    wordCases += fmt::format("    \"{}\") flags=\"{}{}{}\" ;;\n", path, flags,
                             global.empty() ? "" : " ", global);
    std::set<std::string> have;
    for (const auto& f : page.flags) have.insert(f.left);
    std::vector<HelpLine> extra;
    for (const auto& f : open[i].flags) {
      if (!have.contains(f.left)) extra.push_back(f);
    }
    if (!extra.empty()) {
      gatedCases += fmt::format("      \"{}\") flags=\"$flags {}\" ;;\n", path, words(extra, true));
    }
  }

  std::string script = R"(# bash completion for vntl-offline-downloader
# Generated from the program's command tree and help pages; do not edit.

_vntl_offline_downloader() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local value_flags=" @VALUE_FLAGS@ "
  local dir_flags=" --destination --cache-dir "
  local path="" word subcommands flags i skip=0

  # The command path: the words that name sub-commands, with flags and
  # their values left out. "--flag=value" arrives as three words.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((skip > 0)); then
      ((skip--))
      continue
    fi
    case $word in
      -*=*) continue ;;
      -*)
        if [[ $value_flags == *" $word "* ]]; then
          if [[ ${COMP_WORDS[i + 1]-} == "=" ]]; then skip=2; else skip=1; fi
        fi
        continue ;;
    esac
    subcommands=""
    case $path in
@SUBCOMMANDS_IN_LOOP@    esac
    if [[ " $subcommands " == *" $word "* ]]; then
      path=${path:+$path }$word
    fi
  done

  # The value of a flag: directories for the ones that name one, else nothing.
  local flag=""
  if [[ $cur == "=" ]]; then
    flag=${COMP_WORDS[COMP_CWORD - 1]}
    cur=""
  elif [[ ${COMP_WORDS[COMP_CWORD - 1]-} == "=" && COMP_CWORD -ge 2 ]]; then
    flag=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $COMP_CWORD -ge 1 && $value_flags == *" ${COMP_WORDS[COMP_CWORD - 1]} "* ]]; then
    flag=${COMP_WORDS[COMP_CWORD - 1]}
  fi
  if [[ -n $flag ]]; then
    COMPREPLY=()
    if [[ $dir_flags == *" $flag "* ]]; then
      compopt -o filenames 2>/dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -d -- "$cur"))
    fi
    return 0
  fi

  subcommands=""
  case $path in
@SUBCOMMANDS@  esac
  flags=""
  case $path in
@WORDS@  esac
  if [[ -n ${KELDANE_PM_CLI_ENABLE_TEST-} ]]; then
    case $path in
@GATED@    esac
  fi

  if [[ $cur == -* || -z $subcommands ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
  fi
  return 0
}
complete -F _vntl_offline_downloader vntl-offline-downloader
)";
  replaceAll(script, "@VALUE_FLAGS@", fmt::format("{}", fmt::join(valueFlags, " ")));
  std::string inLoop = subcommandCases;
  replaceAll(inLoop, "@I@", "      ");
  replaceAll(subcommandCases, "@I@", "    ");
  replaceAll(script, "@SUBCOMMANDS_IN_LOOP@", inLoop);
  replaceAll(script, "@SUBCOMMANDS@", subcommandCases);
  replaceAll(script, "@WORDS@", wordCases);
  replaceAll(script, "@GATED@", gatedCases);
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "man") {
      writeFile(args[2], manPage(readFile(args[1])));
      return 0;
    }
    if (args.size() == 2 && args[0] == "bash-completion") {
      writeFile(args[1], bashCompletion());
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "vntl-docgen: " << e.what() << '\n';
    return 1;
  }
  std::cerr << "usage: vntl-docgen man TEMPLATE OUTPUT | vntl-docgen bash-completion OUTPUT\n";
  return 2;
}
