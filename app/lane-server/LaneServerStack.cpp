/*
 * Joins the startup services and the interfaces into one start and one stop, with the interfaces
 * last up and first down.
 */
#include "app/lane-server/LaneServerStack.h"

#include "platform/MessageBox.h"

CLaneServerStack::CLaneServerStack() {
  // A test that answers boxes itself keeps its own service.
  if (platform::GetMessageBoxService() == nullptr) {
    platform::SetMessageBoxService(&m_boxes);
    m_ownBoxes = true;
  }
}

CLaneServerStack::~CLaneServerStack() {
  Stop();
  // Another service may have been set since, so only this object's own is removed, before m_boxes
  // is destroyed.
  if (m_ownBoxes && platform::GetMessageBoxService() == &m_boxes) platform::SetMessageBoxService(nullptr);
}

bool CLaneServerStack::Start(std::string* error) {
  if (!m_startup.Start()) {
    *error = m_startup.LastFailure();
    return false;
  }
  *error = m_startup.StartWarning();
  if (!m_control.StartInterfaces(m_progress)) {
    *error = m_control.LastFailure();
    m_startup.Stop();
    return false;
  }
  return true;
}

void CLaneServerStack::Stop() {
  if (m_control.HasServer()) m_control.StopInterfaces(m_progress);
  m_startup.Stop();
}
