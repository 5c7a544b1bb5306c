// CTessgateDoc: the main window's document. The server has nothing to open or save (everything it
// keeps lives in the parameter store, the lane file, the counter file and the logs), so the
// document holds no data; it exists so the window has the document a single-document program has.
#pragma once

class CTessgateDoc {
public:
  // A new, empty document: always succeeds.
  bool OnNewDocument() { return true; }
  // Nothing is stored or loaded.
  void Serialize(bool /*storing*/) {}
};
