// Checks a notice archive before it is unpacked. The archive comes from the
// network, so only files, folders and links that stay inside the notice
// folder are let through; the judgement works on GNU tar's own verbose
// listing ("tar -tvzP --quoting-style=c"), so what is checked is exactly what
// tar will unpack.
#pragma once

#include <string>

struct NoticeArchiveMember {
  char type = '?';   // the listing's first column: 'd', '-', 'l', 'h', ...
  std::string name;  // as stored, unquoted
  std::string link;  // the target of 'l' and 'h' members
};

// One listing line: the mode column, owner, size, date, the C-quoted name
// and, for links, the C-quoted target. False when the line does not read so.
bool parse_notice_listing_line(const std::string& line, NoticeArchiveMember& out);

// The reason the archive may not be unpacked, naming the first member at
// fault, or an empty text when every member may be. Refused: an unreadable
// line; anything but files, folders, symbolic and hard links; absolute names
// and ".." in names and hard-link targets; members placed through one of the
// archive's symbolic links; symbolic links whose target, followed through
// the archive's other links, leaves the folder.
std::string check_notice_listing(const std::string& listing);
