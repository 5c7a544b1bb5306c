/*
 * Converts between the lane map and the lane file's text, and reads or replaces the file. Loading
 * and saving wrap ParseLanesFile and FormatLanesFile with the file access and the logging, so the
 * two conversions need no disk. A save replaces every line, so a caller that changes one lane has
 * to load the map first.
 */
#include "app/LaneFile.h"

#include <cerrno>
#include <cstring>

#include "core/Logger.h"
#include "platform/Files.h"

std::string FormatLanesFile(const CMapStringToString& lanes) {
  std::string text;
  for (const auto& [id, description] : lanes) {
    text += id;
    text += FS;
    text += description;
    text += "\r\n";
  }
  return text;
}

CMapStringToString ParseLanesFile(const std::string& text) {
  CMapStringToString lanes;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The search splits at LF only, so the CR of a CR LF pair is dropped here; lines that end in a
    // bare LF are read as well.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;  // lines after an empty line do not count
    const size_t fs = line.find(FS);
    // The id ends at the first FS of the line, so an id cannot contain one.
    if (fs != std::string::npos) lanes[line.substr(0, fs)] = MidFrom(line, fs + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lanes;
}

bool LoadLanesFile(CMapStringToString& lanes) {
  lanes.clear();
  if (!platform::FileExists(kLanesFileName)) return true;
  int error = 0;
  const std::optional<std::string> text = platform::ReadWholeFile(kLanesFileName, &error);
  if (!text) {
    // The file may vanish between the check above and the read; that counts as a missing file too.
    if (error == ENOENT) return true;
    WriteLog(GetLogger(), "Exception Reading Lanes File %d", error);
    return false;
  }
  // Parsing waits until the whole text was read, so after a read error the map is still empty.
  lanes = ParseLanesFile(*text);
  return true;
}

bool SaveLanesFile(const CMapStringToString& lanes, std::string* error) {
  int code = 0;
  if (platform::ReplaceFileAtomically(kLanesFileName, FormatLanesFile(lanes), 0644, &code)) return true;
  WriteLog(GetLogger(), "Exception Writing Lanes File %d", code);
  if (error) *error = std::string("The lane file ") + kLanesFileName + " could not be written: " + std::strerror(code);
  return false;
}

bool ClearLanesFile(std::string* error) { return SaveLanesFile({}, error); }
