#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "binding/raise.hpp"
#include "binding/ref.hpp"
#include "dorvik_error/panic.hpp"

namespace dorvik::binding {

// The layout of a Python object that owns one C++ value.
template <class T>
struct Instance {
  PyObject_HEAD
  std::thread::id owner;
  bool alive;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

enum class Binding { Free, ThreadBound };

// One Python class over the C++ type T. The type object is built from a
// spec; objects of a thread-bound class may only be used on the thread that
// created them (use elsewhere is an invariant failure).
template <class T, Binding B>
struct Class {
  static inline PyTypeObject* type = nullptr;
  static inline const char* name = "";

  // Builds the type object once; later calls return the same object (a
  // borrowed reference, kept for the life of the process). The spec names
  // the class "dorvik.<Name>" so that it gets its __module__; the type name
  // itself is the bare class name.
  static PyTypeObject* create(PyType_Spec& spec) {
    if (type != nullptr) return type;
    spec.basicsize = static_cast<int>(sizeof(Instance<T>));
    PyObject* t = PyType_FromSpec(&spec);
    if (t == nullptr) raised();
    type = reinterpret_cast<PyTypeObject*>(t);
    const char* dot = std::strrchr(spec.name, '.');
    name = dot != nullptr ? dot + 1 : spec.name;
    type->tp_name = name;
    return type;
  }

  static bool is_instance(PyObject* obj) { return type != nullptr && PyObject_TypeCheck(obj, type); }

  // A new object of `subtype` (the class itself unless a constructor passes
  // another) owning `value`.
  static Ref wrap(T value, PyTypeObject* subtype = nullptr) {
    PyTypeObject* t = subtype != nullptr ? subtype : type;
    Ref obj = check(t->tp_alloc(t, 0));
    auto* inst = reinterpret_cast<Instance<T>*>(obj.get());
    new (&inst->owner) std::thread::id(std::this_thread::get_id());
    new (inst->storage) T(std::move(value));
    inst->alive = true;
    return obj;
  }

  // The value of `self`; for a thread-bound class, checks the thread first.
  static T& get(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    if constexpr (B == Binding::ThreadBound) {
      if (inst->owner != std::this_thread::get_id()) {
        dorvik_error::panic(std::string(name) +
                            " is bound to the thread that created it and was used from another thread");
      }
    }
    if (!inst->alive) dorvik_error::panic(std::string(name) + " object is not initialised");
    return inst->value();
  }

  static void dealloc(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    PyTypeObject* t = Py_TYPE(self);
    if (inst->alive) {
      inst->value().~T();
      inst->alive = false;
    }
    inst->owner.~id();
    t->tp_free(self);
    Py_DECREF(t);
  }
};

// The doc string of a callable that carries only its text signature.
#define DORVIK_SIGNATURE_DOC(sig) sig "\n--\n\n"

}  // namespace dorvik::binding

namespace dorvik::binding {

using KwFunction = PyObject* (*)(PyObject*, PyObject*, PyObject*);

inline PyCFunction as_cfunction(KwFunction f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace dorvik::binding

// A method table entry taking positional and keyword arguments.
#define DORVIK_KW_METHOD(name, fn, sig) \
  PyMethodDef { name, ::dorvik::binding::as_cfunction(fn), METH_VARARGS | METH_KEYWORDS, DORVIK_SIGNATURE_DOC(sig) }
// A method table entry taking no argument.
#define DORVIK_NOARGS_METHOD(name, fn, sig) \
  PyMethodDef { name, fn, METH_NOARGS, DORVIK_SIGNATURE_DOC(sig) }
