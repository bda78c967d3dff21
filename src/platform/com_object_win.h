// IUnknown for an object of ours that implements one COM interface: the
// reference count and QueryInterface, written once for the window host's
// callbacks and the WebView2 stand-in's objects alike. It knows nothing of
// the interface beyond its IID: what an object answers for is its own
// Answers.
//
// An object starts with one reference, which its creator hands over or
// releases; the last Release deletes it. The count is atomic, so references
// may be taken and dropped on any thread (COM's own rule for IUnknown);
// everything else about threads is the object's business.
// Windows only.
#pragma once

#include <windows.h>

#include <unknwn.h>

#include <atomic>

namespace velquora::platform {

template <class I>
class ComObject : public I {
 public:
  virtual ~ComObject() = default;

  // IUnknown always; any other interface when Answers says so.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || Answers(riid)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  // Whether this object implements the interface riid (IUnknown aside).
  virtual bool Answers(REFIID riid) const = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace velquora::platform
