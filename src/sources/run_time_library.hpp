// A driver library mapped at run time instead of linked: the engines whose libraries are large or
// start work of their own when loaded map them on first use, so that the process starts without
// them.
//
// Never: unloads a library (its functions stay valid for the life of the process).
#pragma once

namespace tessary::sources {

class RunTimeLibrary {
 public:
  // Maps `soname` through the loader's usual search (the executable's run path included), with
  // every symbol resolved now, so a broken library fails here rather than in the middle of a call.
  explicit RunTimeLibrary(const char* soname);

  // Points `slot` at the library's function `name`; a missing one leaves `complete()` false.
  template <class F>
  void bind(F& slot, const char* name) {
    slot = reinterpret_cast<F>(symbol(name));
    missing_ = missing_ || slot == nullptr;
  }

  // The library itself was found and mapped.
  bool mapped() const { return handle_ != nullptr; }

  // Mapped, and every bound function was found.
  bool complete() const { return handle_ != nullptr && !missing_; }

 private:
  void* symbol(const char* name) const;

  void* handle_ = nullptr;
  bool missing_ = false;
};

}  // namespace tessary::sources
