// A shared library of our own opened at run time (dlopen), so that what it
// brings in (the media engine and its codecs) stays out of the start. It is
// looked for beside the executable (the installed application keeps its
// plugins there), else, for programs of the build tree only, in its plugin
// folder; nowhere where the program cannot find its own folder. TROVANE_PLUGIN_DIR,
// when set, is the one place looked at. The first use opens it; a library
// that cannot be opened, or lacks a symbol, gives an error that names the
// file and the cause, and is not tried again. Opened libraries stay for the
// life of the process. Any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace plat {

class Plugin {
 public:
  // `file`: the library's file name ("libtrovane-engine.so").
  explicit Plugin(std::string file);
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // The address of `name` in the library, opening it first; null when the
  // library or the symbol is missing (error() says which and why).
  void* symbol(const char* name);
  // Whether the library is open.
  bool loaded() const;
  // Why the last open or look-up failed ("" when nothing failed).
  std::string error() const;
  const std::string& file() const { return file_; }

  // Where a plugin of that file name is looked for, in order.
  static std::vector<std::filesystem::path> candidates(const std::string& file);

 private:
  bool open();
  const std::string file_;
  mutable std::mutex mu_;
  void* handle_ = nullptr;
  bool tried_ = false;
  std::string error_;
};

// How the application's loaders reach a plugin: its one entry point, with C
// linkage, of type `Fn` (a function that makes what the plugin serves for the
// interface version it is given). The plugin is opened at the first look-up,
// never before; until then nothing of it is loaded.
template <typename Fn>
class PluginEntry {
 public:
  PluginEntry(const char* file, const char* symbol) : plugin_(file), symbol_(symbol) {}
  // The entry point, opening the plugin first; null when the plugin or the
  // entry is missing (error() says which and why).
  Fn get() { return reinterpret_cast<Fn>(plugin_.symbol(symbol_)); }
  std::string error() const { return plugin_.error(); }
  // Whether the plugin is open (after the first look-up).
  bool loaded() const { return plugin_.loaded(); }
  const std::string& file() const { return plugin_.file(); }

 private:
  Plugin plugin_;
  const char* symbol_;
};

}  // namespace plat
