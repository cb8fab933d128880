#pragma once
// The recorder's firmware upgrade: the one upgrade job of the process, its recovery record (an
// upgrade left unsettled fences the recorder until a verification settles it), the Bluetooth and
// USB runs and their verification. Long actions run without the job's lock on the caller's thread;
// the recorder, the USB library and the journal come in through FirmwareUpgradePorts.
#include "firmware_upgrade/service.h"
