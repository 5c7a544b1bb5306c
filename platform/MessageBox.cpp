/*
 * Routes each box to the installed service, or prints it and picks the default answer. The service
 * pointer is atomic: the release store pairs with the acquire loads, so a thread that sees the
 * service also sees it fully built.
 */
#include "platform/MessageBox.h"

#include <atomic>
#include <cstdio>

namespace platform {

namespace {
std::atomic<IMessageBoxService*> g_service{nullptr};
}

int DefaultAnswer(unsigned type) {
  // Indexed by button type, then default button; shorter boxes repeat their last button. MB_YESNO
  // | MB_DEFBUTTON2 is 0x104: row 4, column 1, IDNO.
  static const int kButtons[][3] = {
      {IDOK, IDOK, IDOK},      {IDOK, IDCANCEL, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO, IDNO},        {IDRETRY, IDCANCEL, IDCANCEL},
  };
  const unsigned buttons = type & MB_TYPEMASK;
  const unsigned def = (type & MB_DEFMASK) >> 8;
  if (buttons >= sizeof kButtons / sizeof kButtons[0]) return IDOK;
  return kButtons[buttons][def < 3 ? def : 0];
}

void SetMessageBoxService(IMessageBoxService* service) { g_service.store(service, std::memory_order_release); }

IMessageBoxService* GetMessageBoxService() { return g_service.load(std::memory_order_acquire); }

int ShowMessageBox(const std::string& text, unsigned type, unsigned helpId) {
  if (IMessageBoxService* service = g_service.load(std::memory_order_acquire)) return service->Show(text, type, helpId);
  std::fprintf(stderr, "[%s] %s\n", kMessageBoxTitle, text.c_str());
  return DefaultAnswer(type);
}

}  // namespace platform
