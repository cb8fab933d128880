#pragma once
// The writer's bounded channel (capacity 2048): admission never waits on it.
#include "core/nonblocking_channel.h"

namespace diagnostic_sdk {

using core::SendResult;
template <class T>
using Channel = core::NonBlockingChannel<T>;

}  // namespace diagnostic_sdk
