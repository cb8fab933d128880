#pragma once
// Thread names: the kernel keeps 15 bytes, so the whole name lives in a registry keyed by thread id
// and the kernel gets the longest prefix that does not split a UTF-8 sequence.
#include <string>
#include <string_view>
#include <thread>

namespace core {

// Names the calling thread; the registry entry goes away when the thread ends.
void set_current_thread_name(std::string full);
// The whole name given to the calling thread, else the kernel's name for it.
std::string current_thread_name();
// The whole name of a live named thread, else "".
std::string thread_name_of(std::thread::id id);

// The kernel form of `full`: at most 15 bytes, cut only between UTF-8 sequences.
std::string kernel_thread_name(std::string_view full);

}  // namespace core
