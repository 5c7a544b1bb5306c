// The lane file "LanesInfo.dat" in the working folder: one line per lane, the lane id, FS, the
// lane's free-text description and CR LF. The Lane Setup dialog reads it to show descriptions
// beside the lane ids of merchant parameter 21 and writes it when one is edited; a successful
// parameter download empties it. Lines are read up to the end of the file or the first empty
// line; a line without FS is skipped; a lane id that occurs twice keeps its last description.
// The file is replaced whole through a temporary file and a rename, so a crash or a full disk
// never leaves it half-written.
#pragma once

#include <string>

#include "core/TextHelpers.h"

inline constexpr char kLanesFileName[] = "LanesInfo.dat";
inline constexpr size_t kMaxLaneIdLength = 8;
inline constexpr size_t kMaxLaneDescriptionLength = 50;

// Fills `lanes` (emptied first) from the lane file. A missing file gives an empty map and true;
// a read error logs "Exception Reading Lanes File %d" and returns false, the map holding what
// was read before it.
bool LoadLanesFile(CMapStringToString& lanes);

// Replaces the lane file with the map's entries. False, with the reason in *error and the log
// line "Exception Writing Lanes File %d", when the file could not be written; the old file is
// then untouched.
bool SaveLanesFile(const CMapStringToString& lanes, std::string* error);

// Leaves an empty lane file (SaveLanesFile of an empty map).
bool ClearLanesFile(std::string* error);

// The lane file's text for the map (what SaveLanesFile writes).
std::string FormatLanesFile(const CMapStringToString& lanes);
// The map a lane file's text holds, by the reading rules above.
CMapStringToString ParseLanesFile(const std::string& text);
