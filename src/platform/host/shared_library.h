#pragma once
// A library opened by its run-time name when first needed, not at exec, and
// its functions looked up into typed pointers.
//
// A table of a library's functions lists each name once, in an X-macro, and
// makes of it pointers of the types the library's own header declares and a
// bind:
//
//   #define MY_FUNCTIONS(X) X(first_function) X(second_function)
//   QUINTARAVEL_LIBRARY_TABLE(my_functions, MY_FUNCTIONS);
//   const my_functions* f = library_table<my_functions>("libmy.so.1");

#include <dlfcn.h>

#include <string>

namespace quintaravel::platform::host {

// The library, or null when it cannot be loaded. Never closed: threads and
// handlers of its own may outlive any one user.
inline void* open_shared_library(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }
// The library where another has loaded it already, else null; never loads it.
inline void* loaded_shared_library(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD); }

// Points `function` at the library's symbol of that name; false when it has none.
template <class Function>
bool bind_function(void* library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(::dlsym(library, name));
  return function != nullptr;
}

// A table as its first use loaded it: complete, or why not.
template <class Table>
struct loaded_library {
  Table table{};
  bool complete = false;
  std::string error;  // the loader's own words, or which function the library lacks
};

// The table of `soname`'s functions, loaded by the first call from whichever
// thread makes it (concurrent calls wait for it).
template <class Table>
const loaded_library<Table>& load_library(const char* soname) {
  static const loaded_library<Table> loaded = [soname] {
    loaded_library<Table> result;
    void* library = open_shared_library(soname);
    if (library == nullptr) {
      const char* reason = ::dlerror();
      result.error = reason != nullptr ? reason : soname;
      return result;
    }
    if (const char* missing = result.table.bind(library)) {
      result.error = std::string(soname) + " has no " + missing;
      return result;
    }
    result.complete = true;
    return result;
  }();
  return loaded;
}

// The table, or null when the library or one of its functions is missing.
template <class Table>
const Table* library_table(const char* soname) {
  const loaded_library<Table>& loaded = load_library<Table>(soname);
  return loaded.complete ? &loaded.table : nullptr;
}

}  // namespace quintaravel::platform::host

#define QUINTARAVEL_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
#define QUINTARAVEL_LIBRARY_BIND(name)                                             \
  if (!::quintaravel::platform::host::bind_function(library, #name, name) && !missing) { \
    missing = #name;                                                               \
  }
// The table `table` of the functions `LIST` names; bind gives the first of
// them the library lacks, or null when it has them all.
#define QUINTARAVEL_LIBRARY_TABLE(table, LIST) \
  struct table {                               \
    LIST(QUINTARAVEL_LIBRARY_POINTER)          \
    const char* bind(void* library) {          \
      const char* missing = nullptr;           \
      LIST(QUINTARAVEL_LIBRARY_BIND)           \
      return missing;                          \
    }                                          \
  }
