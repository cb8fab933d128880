/*
 * Keeps one process-wide atomic flag; the release store and acquire load let a thread that sees it
 * set also see what was written before.
 */
#include "app_setup/startup_flags.h"

#include <atomic>

namespace app_setup {

namespace {
std::atomic<bool> g_database_open_blocked{false};
}  // namespace

bool database_open_blocked() { return g_database_open_blocked.load(std::memory_order_acquire); }
void set_database_open_blocked() { g_database_open_blocked.store(true, std::memory_order_release); }
void clear_database_open_blocked_for_tests() { g_database_open_blocked.store(false, std::memory_order_release); }

}  // namespace app_setup
