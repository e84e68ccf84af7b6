/*
 * Decides from the text listing of an archive whether its members would stay inside the notice
 * folder, without touching the file system. check_notice_listing reads every line into a member
 * first and collects the symbolic links in a map. Only then does it test each name and link target
 * against that map, so the order of the entries does not matter. Paths are split and joined again
 * before any lookup, which makes "./a//b" and "a/b" the same key. The first objection ends the
 * check and is returned as text; an empty text means none was found.
 */
#include "velsh/VelShellLicenseArchive.h"

#include <deque>
#include <map>
#include <vector>

namespace {

// Links followed while resolving one target; more is a loop.
constexpr int kMaxLinkSteps = 40;

// A C-quoted text starting at `pos` (the opening quote); `pos` ends after
// the closing quote.
bool unquote(const std::string& line, size_t& pos, std::string& out) {
  // On false, `out` may hold the part read so far and `pos` is somewhere inside the text, so
  // callers must use neither.
  out.clear();
  if (pos >= line.size() || line[pos] != '"') return false;
  for (++pos; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (++pos >= line.size()) return false;
    const char e = line[pos];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
      case '"':
      case '?':
      case '\'':
        out += e;
        break;
      default: {
        // What is left must be an octal escape of one to three digits: \303 gives 3 * 64 + 0 * 8 +
        // 3 = 195, the byte C3.
        if (e < '0' || e > '7') return false;
        int value = 0;
        int digits = 0;
        while (digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7') {
          value = value * 8 + (line[pos] - '0');
          ++pos;
          ++digits;
        }
        // The inner loop stopped one past the last digit and the outer loop advances again;
        // without this step the next character would be lost.
        --pos;
        // Three octal digits reach 511, but a byte ends at \377 = 255.
        if (value > 0xFF) return false;
        out += static_cast<char>(value);
      }
    }
  }
  return false;
}

// The path's components without empty ones and ".".
std::vector<std::string> components(const std::string& path) {
  // "./a//b/" gives "a" and "b". ".." is kept for the callers to judge, and an empty path gives an
  // empty list.
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= path.size()) {
    size_t at = path.find('/', from);
    if (at == std::string::npos) at = path.size();
    std::string part = path.substr(from, at - from);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    from = at + 1;
  }
  return out;
}

// Joins the first `count` parts: "a", "b", "c" with 2 gives "a/b". A count beyond the end, such as
// npos, takes them all.
std::string join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

bool hasDotDot(const std::vector<std::string>& parts) {
  for (const auto& p : parts)
    if (p == "..") return true;
  return false;
}

using Links = std::map<std::string, std::string>;

// A name inside the folder: relative, no "..", not below a symbolic link.
std::string checkPlacedName(const std::string& name, const std::vector<std::string>& parts,
                            const Links& links) {
  // Tested on the raw name, because splitting drops the leading slash.
  if (!name.empty() && name[0] == '/') return "absolute name";
  if (hasDotDot(parts)) return "'..' in name";
  // Looks at the parents only: for "a/b/c" these are "a" and "a/b". The full name is left out,
  // since the member may itself be a link.
  for (size_t n = 1; n < parts.size(); ++n)
    if (links.count(join(parts, n)) != 0) return "placed through a link";
  return "";
}

// Follows a symbolic link's target as the kernel would, through the
// archive's other links (their parents are real folders, so ".." pops
// correctly once every link on the way has been replaced by its target).
// The reason a link is refused, or an empty text.
std::string followLink(const std::vector<std::string>& linkPath, const std::string& target,
                       const Links& links) {
  const std::string out = "link leads out of the notice folder";
  if (target.empty()) return "empty link target";
  if (target[0] == '/') return out;
  // A target is relative to the folder holding the link, so the link's own name is dropped. For
  // "a/b/l" with target "../c" the walk starts at a/b, goes up to a and ends at a/c.
  std::vector<std::string> at(linkPath.begin(), linkPath.end() - (linkPath.empty() ? 0 : 1));
  std::deque<std::string> todo;
  for (auto& part : components(target)) todo.push_back(part);
  int steps = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      // An empty `at` is the notice folder itself, so one more step up would leave it.
      if (at.empty()) return out;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    auto it = links.find(join(at, at.size()));
    if (it == links.end()) continue;
    // Counts replaced links, not path parts. Two links naming each other would otherwise keep the
    // queue filled for ever.
    if (++steps > kMaxLinkSteps) return "link loop";
    const std::string& next = it->second;
    if (next.empty()) return "empty link target";
    if (next[0] == '/') return out;
    // The link's name gives way to its target, whose parts go ahead of those still waiting: with l
    // -> d/e, the path l/x continues as d, e, x.
    at.pop_back();
    const auto nextParts = components(next);
    todo.insert(todo.begin(), nextParts.begin(), nextParts.end());
  }
  // Whether the archive contains the target is not asked; only where it lies counts.
  return "";
}

}  // namespace

// Expects the type letter first, then the quoted name and, for 'l' and 'h', a second quoted text
// with the target. What stands between them is skipped.
bool parse_notice_listing_line(const std::string& line, NoticeArchiveMember& out) {
  out = NoticeArchiveMember{};
  if (line.empty()) return false;
  out.type = line[0];
  // Owner and group are numbers, so the first quote opens the name.
  size_t pos = line.find('"');
  if (pos == std::string::npos || !unquote(line, pos, out.name)) return false;
  if (out.type == 'l' || out.type == 'h') {
    pos = line.find('"', pos);
    if (pos == std::string::npos || !unquote(line, pos, out.link)) return false;
  }
  // A further quote means the line does not have the expected form, so it is refused rather than
  // half read.
  return line.find('"', pos) == std::string::npos;
}

// An empty listing passes. The last line may lack its newline.
std::string check_notice_listing(const std::string& listing) {
  std::vector<NoticeArchiveMember> members;
  size_t from = 0;
  while (from < listing.size()) {
    size_t end = listing.find('\n', from);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(from, end - from);
    from = end + 1;
    if (line.empty()) continue;
    NoticeArchiveMember m;
    if (!parse_notice_listing_line(line, m)) return "unreadable listing line: " + line;
    members.push_back(std::move(m));
  }
  Links links;
  // If a link's name is listed twice, the later target replaces the earlier one in the map.
  for (const auto& m : members)
    if (m.type == 'l') links[join(components(m.name), std::string::npos)] = m.link;

  for (const auto& m : members) {
    const auto parts = components(m.name);
    // Whatever else a listing may hold, such as devices, is refused by its type letter.
    if (m.type != 'd' && m.type != '-' && m.type != 'l' && m.type != 'h')
      return "not a file, folder or link: " + m.name;
    std::string why = checkPlacedName(m.name, parts, links);
    if (!why.empty()) return why + ": " + m.name;
    // A folder entry "./" is the notice folder itself.
    if (parts.empty() && m.type != 'd') return "empty name: " + m.name;
    if (m.type == 'h') {
      const auto target = components(m.link);
      // A hard link's target is judged like a member name, from the top of the folder and not from
      // the link's own. Emptiness is tested here because checkPlacedName accepts a name without
      // parts.
      why = target.empty() ? "empty name" : checkPlacedName(m.link, target, links);
      if (!why.empty()) return "hard link to an unsafe name (" + why + "): " + m.name + " -> " + m.link;
    } else if (m.type == 'l') {
      why = followLink(parts, m.link, links);
      if (!why.empty()) return why + ": " + m.name + " -> " + m.link;
    }
  }
  return "";
}
