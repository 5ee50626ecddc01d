// Marks the module's exported entry points (everything else is hidden).
#pragma once

#define QX_ENTRY extern "C" __attribute__((visibility("default")))
