// The interface and ids served by the loader tests' module (test_module.cpp).
#pragma once
#include "loader/vzcom.h"

// {6B1D3C2A-5E47-4A8F-9C1B-2D3E4F506172}
inline constexpr CLSID CLSID_VzLoadTest = {
    0x6B1D3C2A, 0x5E47, 0x4A8F, {0x9C, 0x1B, 0x2D, 0x3E, 0x4F, 0x50, 0x61, 0x72}};
// {0F9E8D7C-6B5A-4938-A716-253443526170}
inline constexpr IID IID_IVzLoadTestValue = {
    0x0F9E8D7C, 0x6B5A, 0x4938, {0xA7, 0x16, 0x25, 0x34, 0x43, 0x52, 0x61, 0x70}};

class IVzLoadTestValue : public IUnknown {
public:
    // The number the module was built with, telling apart copies of the same file name.
    virtual int32_t Value() = 0;

protected:
    ~IVzLoadTestValue() = default;
};
