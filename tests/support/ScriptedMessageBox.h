// A message-box service for tests: records every box it is shown and answers each with the
// next scripted button (or the box's default button when the script has run out). Installs
// itself for its lifetime.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/MessageBox.h"

namespace testsupport {

struct ShownBox {
  std::string text;
  unsigned type;
  unsigned helpId;
};

class CScriptedMessageBox : public platform::IMessageBoxService {
public:
  CScriptedMessageBox() { platform::SetMessageBoxService(this); }
  ~CScriptedMessageBox() override { platform::SetMessageBoxService(nullptr); }

  void Answer(int button) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers.push_back(button);
  }
  std::vector<ShownBox> Shown() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_shown;
  }
  int Show(const std::string& text, unsigned type, unsigned helpId) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_shown.push_back({text, type, helpId});
    if (m_answers.empty()) return platform::DefaultAnswer(type);
    const int answer = m_answers.front();
    m_answers.pop_front();
    return answer;
  }

private:
  std::mutex m_lock;
  std::deque<int> m_answers;
  std::vector<ShownBox> m_shown;
};

}  // namespace testsupport
