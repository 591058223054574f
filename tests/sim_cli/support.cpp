/*
 * Helpers for the simulator command-line tests. parse_vcd turns a value-change-dump trace into
 * per-name lists of (time, value) changes, and parse_flat_json reads one JSON object into a
 * key-to-text map; both keep values as text so each test chooses how to convert them. run forks a
 * program with stdin on /dev/null and captures its stdout, stderr and exit code. read_file,
 * write_file and temp_dir handle scratch files. Each helper throws on malformed input or a failed
 * system call instead of returning an error value.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vbsim::cli::test {

// Reads word by word. $var entries bind identifier codes to names in by_code, and each later
// change is looked up through that map and stamped with the most recent #time.
Vcd parse_vcd(const std::string& text) {
  Vcd vcd;
  std::map<std::string, std::string> by_code;
  std::istringstream in(text);
  std::string word;
  std::uint64_t now = 0;
  bool defs_done = false;

  // Consumes words up to $end, collecting them only when words is given; running out of input
  // first throws.
  auto read_until_end = [&](std::vector<std::string>* words) {
    std::string w;
    while (in >> w) {
      if (w == "$end") return;
      if (words) words->push_back(w);
    }
    throw std::runtime_error("VCD: section without $end");
  };
  auto change = [&](const std::string& code, const std::string& value) {
    const auto it = by_code.find(code);
    if (it == by_code.end()) throw std::runtime_error("VCD: unknown identifier code " + code);
    vcd.vars[it->second].changes.emplace_back(now, value);
  };

  while (in >> word) {
    if (word == "$timescale") {
      std::vector<std::string> w;
      read_until_end(&w);
      // Words are joined without spaces, so "1 ps" becomes "1ps".
      for (const auto& s : w) vcd.timescale += s;
    } else if (word == "$var") {
      std::vector<std::string> w;
      read_until_end(&w);
      if (w.size() < 4) throw std::runtime_error("VCD: short $var");
      VcdVar v;
      v.type = w[0];
      // Words come in the order type, width, code, name; redeclaring a name replaces its entry,
      // changes included.
      v.width = static_cast<unsigned>(std::stoul(w[1]));
      by_code[w[2]] = w[3];
      vcd.vars[w[3]] = v;
    } else if (word == "$enddefinitions") {
      read_until_end(nullptr);
      defs_done = true;
    } else if (word == "$dumpvars" || word == "$end") {
      // value changes inside $dumpvars are read like any others
    } else if (word[0] == '$') {
      read_until_end(nullptr);
    } else if (!defs_done) {
      throw std::runtime_error("VCD: value before $enddefinitions: " + word);
    } else if (word[0] == '#') {
      // end_time follows the last time stamp, not the last change, so a closing "#3000000000000"
      // sets 3 s at 1ps even with no change there.
      const std::uint64_t t = std::stoull(word.substr(1));
      if (t < now) throw std::runtime_error("VCD: time goes backwards at " + word);
      now = t;
      vcd.end_time = t;
    } else if (word[0] == 'b' || word[0] == 'B' || word[0] == 'r' || word[0] == 'R') {
      std::string code;
      if (!(in >> code)) throw std::runtime_error("VCD: vector without code");
      // Vector and real values keep their prefix letter, e.g. "b01000001" or "r0.2", which is why
      // callers drop the first character.
      change(code, word);
    } else if (word[0] == '0' || word[0] == '1' || word[0] == 'x' || word[0] == 'z') {
      // Scalar changes have the code glued on: "1!" records value "1" for code "!".
      change(word.substr(1), word.substr(0, 1));
    } else {
      throw std::runtime_error("VCD: unexpected " + word);
    }
  }
  if (!defs_done) throw std::runtime_error("VCD: no $enddefinitions");
  return vcd;
}

// Parses exactly one flat object: strings are unescaped, numbers and true/false/null kept as
// written, nested arrays or objects kept as raw text. A repeated key keeps its last value.
FlatJson parse_flat_json(const std::string& text) {
  FlatJson out;
  std::size_t i = 0;
  auto ws = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  auto expect = [&](char c) {
    ws();
    if (i >= text.size() || text[i] != c) throw std::runtime_error(std::string("JSON: expected ") + c);
    ++i;
  };
  auto string_value = [&] {
    expect('"');
    std::string s;
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\') {
        ++i;
        if (i >= text.size()) break;
        const char e = text[i];
        if (e == 'u') {
          s += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
          i += 4;
        } else if (e == 'n') {
          s += '\n';
        } else if (e == 'r') {
          s += '\r';
        } else if (e == 't') {
          s += '\t';
        } else {
          s += e;
        }
        ++i;
      } else {
        s += text[i++];
      }
    }
    expect('"');
    return s;
  };
  expect('{');
  ws();
  // "{}" yields an empty map.
  if (i < text.size() && text[i] == '}') return out;
  for (;;) {
    const std::string key = string_value();
    expect(':');
    ws();
    if (i < text.size() && text[i] == '"') {
      out[key] = string_value();
    } else if (i < text.size() && (text[i] == '[' || text[i] == '{')) {
      // A nested value: kept as its text, brackets balanced outside strings.
      const std::size_t start = i;
      int depth = 0;
      bool in_string = false;
      for (; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
          // Skips the escaped character so an escaped quote does not end the string.
          if (c == '\\') ++i;
          else if (c == '"') in_string = false;
        } else if (c == '"') {
          in_string = true;
        } else if (c == '[' || c == '{') {
          ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
          ++i;
          break;
        }
      }
      if (depth != 0) throw std::runtime_error("JSON: unterminated value for " + key);
      out[key] = text.substr(start, i - start);
    } else {
      const std::size_t start = i;
      while (i < text.size() && text[i] != ',' && text[i] != '}' && !std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
      if (i == start) throw std::runtime_error("JSON: empty value for " + key);
      const std::string v = text.substr(start, i - start);
      // Any other word must parse fully as a number: "12" passes, while "12x" stops with used at 2
      // and throws.
      if (v != "true" && v != "false" && v != "null") {
        std::size_t used = 0;
        (void)std::stod(v, &used);
        if (used != v.size()) throw std::runtime_error("JSON: bad number " + v);
      }
      out[key] = v;
    }
    ws();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    expect('}');
    break;
  }
  ws();
  if (i != text.size()) throw std::runtime_error("JSON: trailing text");
  return out;
}

RunResult run(const std::vector<std::string>& argv) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // stdin comes from /dev/null, so a child that reads input sees end of file instead of waiting.
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // 127 comes back to the parent as the exit code when the program cannot be started.
    _exit(127);
  }
  // The parent closes its write ends; while any copy stays open, read never returns end of file
  // and the loop below would not end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  // Read both pipes together so neither can fill up and stall the child.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0) {
    // A poll error stops reading early; the child is still waited for below.
    if (poll(fds, 2, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[k].fd, buf, sizeof buf);
      // A zero or failed read closes that pipe, and the loop ends once both are closed.
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by signal is reported as 128 plus the signal number, so SIGKILL gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // The stream state is checked after writing, so an unopenable path such as one in a missing
  // directory throws here.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place and creates
  // the directory.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vbsim-cli-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

}  // namespace vbsim::cli::test
