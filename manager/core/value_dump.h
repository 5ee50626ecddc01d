// The attribute viewer's dump of a value: hexadecimal bytes in groups, then
// the bytes as characters, one line per `perLine` bytes.
#pragma once

#include <string>

// Each line: the bytes as "%02X", `group` to a group, each whole group
// followed by a blank (bytes after the last whole group have none); then
// "  |  "; then each byte as itself when it is printable ASCII (32 to 126),
// else '.'; then CR LF. A last partial line is padded with blanks after its
// hexadecimal part so that its bar lines up with a full line's. A `perLine`
// of 0 makes the whole input one line without a line break; a `group` of 0
// counts as 1. An empty input gives an empty text.
std::string nByteToStr(unsigned int length, const unsigned char* bytes, unsigned int group, unsigned int perLine);
