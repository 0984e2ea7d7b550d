// Test hooks of the task queues (internal).
#pragma once

#include <cstdint>

class CVZTaskBase;

namespace vz::detail {

struct TaskTestAccess {
    // Makes the next id handed out start at id (tests of the counter's wrap past 0xFFFFFFFF).
    static void SetNextId(CVZTaskBase* task, uint32_t id);
};

}  // namespace vz::detail
