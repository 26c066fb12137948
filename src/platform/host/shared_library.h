#pragma once
// A library opened by its run-time name when first needed, not at exec, and
// its functions looked up into typed pointers.
//
// A table of a library's functions lists each name once, in an X-macro, and
// makes of it pointers of the library's own declared types and a bind:
//
//   #define MY_FUNCTIONS(X) X(first_function) X(second_function)
//   QUINTARAVEL_LIBRARY_TABLE(my_functions, MY_FUNCTIONS);
//   const my_functions* f = library_table<my_functions>("libmy.so.1");

#include <dlfcn.h>

namespace quintaravel::platform::host {

// The library, or null when it cannot be loaded. Never closed: threads and
// handlers of its own may outlive any one user.
inline void* open_shared_library(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// Points `function` at the library's symbol of that name; false when it has none.
template <class Function>
bool bind_function(void* library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(::dlsym(library, name));
  return function != nullptr;
}

// The table of `soname`'s functions, loaded by the first call from whichever
// thread makes it (concurrent calls wait for it). Null when the library or one
// of the table's functions is missing.
template <class Table>
const Table* library_table(const char* soname) {
  static const Table* const loaded = [soname]() -> const Table* {
    void* library = open_shared_library(soname);
    if (library == nullptr) return nullptr;
    static Table table;
    return table.bind(library) ? &table : nullptr;
  }();
  return loaded;
}

}  // namespace quintaravel::platform::host

#define QUINTARAVEL_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
#define QUINTARAVEL_LIBRARY_BIND(name) \
  complete = ::quintaravel::platform::host::bind_function(library, #name, name) && complete;
// The table `table` of the functions `LIST` names; bind says whether all were found.
#define QUINTARAVEL_LIBRARY_TABLE(table, LIST) \
  struct table {                               \
    LIST(QUINTARAVEL_LIBRARY_POINTER)          \
    bool bind(void* library) {                 \
      bool complete = true;                    \
      LIST(QUINTARAVEL_LIBRARY_BIND)           \
      return complete;                         \
    }                                          \
  }
