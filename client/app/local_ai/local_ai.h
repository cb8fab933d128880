#pragma once
// The hardware profile reply: what this machine offers local language models and the server
// settings chosen for it, written for the page and never read back.
#include "local_ai/hardware_profile_record.h"
