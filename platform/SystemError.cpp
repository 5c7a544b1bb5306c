/*
 * Keeps one process-wide map from error code to message text, filled with the general rows on
 * first use and extended or overwritten by later registrations. Lookups and registrations take the
 * same mutex, and a lookup returns a copy, so no caller holds a reference into the map after the
 * lock is released.
 */
#include "platform/SystemError.h"

#include <map>
#include <mutex>

namespace platform {

namespace {
// The general Win32 codes the system can meet; service layers add their own.
const SystemErrorRow kBaseRows[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {32, "The process cannot access the file because it is being used by another process."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {183, "Cannot create a file when that file already exists."},
};

struct Table {
  std::mutex lock;
  std::map<uint32_t, std::string> texts;
  Table() {
    for (const auto& row : kBaseRows) texts[row.code] = std::string(row.text) + "\r\n";
  }
};

// The local static is built on the first call, under the language's own guard, so registration
// during static initialisation also finds the base rows in place.
Table& GetTable() {
  static Table table;
  return table;
}
}  // namespace

std::string GetSystemErrorText(uint32_t code) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  auto it = table.texts.find(code);
  return it == table.texts.end() ? std::string() : it->second;
}

void RegisterSystemErrorTexts(const SystemErrorRow* rows, size_t count) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  for (size_t i = 0; i < count; ++i) table.texts[rows[i].code] = std::string(rows[i].text) + "\r\n";
}

}  // namespace platform
