// The message-box service: a modal box with a text, buttons and an icon, answered by the user.
// The desktop shell installs a Qt-backed service; tests install a scripted one; with none
// installed a box is written to standard error and answered with its default button.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Box types (buttons | icon | default button), as MessageBox's uType.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
inline constexpr unsigned MB_YESNOCANCEL = 0x3;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_RETRYCANCEL = 0x5;
inline constexpr unsigned MB_TYPEMASK = 0xF;
inline constexpr unsigned MB_ICONHAND = 0x10;
inline constexpr unsigned MB_ICONERROR = MB_ICONHAND;
inline constexpr unsigned MB_ICONSTOP = MB_ICONHAND;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x30;
inline constexpr unsigned MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr unsigned MB_ICONASTERISK = 0x40;
inline constexpr unsigned MB_ICONINFORMATION = MB_ICONASTERISK;
inline constexpr unsigned MB_ICONMASK = 0xF0;
inline constexpr unsigned MB_DEFBUTTON1 = 0x000;
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;
inline constexpr unsigned MB_DEFBUTTON3 = 0x200;
inline constexpr unsigned MB_DEFMASK = 0xF00;

// Answers, as MessageBox returns them.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// The application's title on every box.
inline constexpr char kMessageBoxTitle[] = "Tessgate";

class IMessageBoxService {
public:
  virtual ~IMessageBoxService() = default;
  // Shows a modal box and blocks the calling thread until it is answered. Any thread may call.
  virtual int Show(const std::string& text, unsigned type, unsigned helpId) = 0;
};

// The answer a box gets when nobody can answer it: its default button.
int DefaultAnswer(unsigned type);

// Installs the service (not owned; nullptr restores the standard-error fallback). Set it before
// the threads that show boxes start, and keep it alive while they run.
void SetMessageBoxService(IMessageBoxService* service);
// The service installed now (nullptr: the standard-error fallback).
IMessageBoxService* GetMessageBoxService();
int ShowMessageBox(const std::string& text, unsigned type, unsigned helpId);

}  // namespace platform
