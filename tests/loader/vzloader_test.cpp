// Object creation from a module file, with the small modules this suite builds (see
// CMakeLists.txt beside this file for where each one lies and what it answers).
#include "loader/vzloader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "tests/loader/test_module_abi.h"

namespace {

std::string test_binary_dir() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
}

bool is_loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // The extra reference is harmless: modules here are never unloaded.
    return h != nullptr;
}

using CreateFn = HRESULT (*)(const char*, REFCLSID, REFIID, void**);

// Creates the test object and returns its value, or -1 with hr set.
int32_t create_value(CreateFn create, const char* file, HRESULT* hr) {
    void* p = reinterpret_cast<void*>(0x1);
    *hr = create(file, CLSID_VzLoadTest, IID_IVzLoadTestValue, &p);
    if (FAILED(*hr)) {
        EXPECT_EQ(p, nullptr) << "the out pointer is cleared on failure";
        return -1;
    }
    auto* obj = static_cast<IVzLoadTestValue*>(p);
    const int32_t v = obj->Value();
    EXPECT_EQ(obj->Release(), 0u);
    return v;
}

TEST(VZCreateObjectFromFile, CreatesFromAModuleBesideTheProgram) {
    HRESULT hr = 0;
    EXPECT_EQ(create_value(VZCreateObjectFromFile, "vzloadtest_obj.so", &hr), 2);
    EXPECT_EQ(hr, S_OK);
    // Linked into this program, the library's own module is the program as well.
    EXPECT_EQ(create_value(VZCreateObjectFromFile2, "vzloadtest_obj.so", &hr), 2);
    EXPECT_EQ(hr, S_OK);

    // The factory's own results come back unchanged; a refused class id gives E_FAIL.
    void* p = nullptr;
    const GUID unknownIid = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(VZCreateObjectFromFile("vzloadtest_obj.so", CLSID_VzLoadTest, unknownIid, &p),
              E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(VZCreateObjectFromFile("vzloadtest_obj.so", unknownIid, IID_IVzLoadTestValue, &p),
              E_FAIL);
    EXPECT_EQ(p, nullptr);
}

TEST(VZCreateObjectFromFile, MissingModuleFails) {
    HRESULT hr = 0;
    EXPECT_EQ(create_value(VZCreateObjectFromFile, "vzloadtest_absent.so", &hr), -1);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(create_value(VZCreateObjectFromFile2, "vzloadtest_absent.so", &hr), -1);
    EXPECT_EQ(hr, E_FAIL);
}

TEST(VZCreateObjectFromFile, AlreadyLoadedModuleIsReused) {
    const std::string beside = test_binary_dir() + "vzloadtest_reuse.so";
    const std::string elsewhere = std::string(VZLOADTEST_ELSEWHERE_DIR) + "/vzloadtest_reuse.so";
    ASSERT_FALSE(is_loaded(beside));
    ASSERT_NE(dlopen(elsewhere.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();

    HRESULT hr = 0;
    EXPECT_EQ(create_value(VZCreateObjectFromFile, "vzloadtest_reuse.so", &hr), 1)
        << "the module already in the process wins over the file beside the program";
    EXPECT_EQ(hr, S_OK);
    EXPECT_FALSE(is_loaded(beside));
}

TEST(VZCreateObjectFromFile, ModuleWithoutEntryPointFailsAndStaysLoaded) {
    const std::string path = test_binary_dir() + "vzloadtest_noexport.so";
    ASSERT_FALSE(is_loaded(path));
    HRESULT hr = 0;
    EXPECT_EQ(create_value(VZCreateObjectFromFile, "vzloadtest_noexport.so", &hr), -1);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_TRUE(is_loaded(path));
    // The second call finds it loaded and fails the same way.
    EXPECT_EQ(create_value(VZCreateObjectFromFile, "vzloadtest_noexport.so", &hr), -1);
    EXPECT_EQ(hr, E_FAIL);
}

TEST(VZCreateObjectFromFile, BadArgumentsLoadNothing) {
    const std::string path = test_binary_dir() + "vzloadtest_untouched.so";
    ASSERT_FALSE(is_loaded(path));
    for (CreateFn create : {VZCreateObjectFromFile, VZCreateObjectFromFile2}) {
        EXPECT_EQ(
            create("vzloadtest_untouched.so", CLSID_VzLoadTest, IID_IVzLoadTestValue, nullptr),
            E_INVALIDARG);
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(create(nullptr, CLSID_VzLoadTest, IID_IVzLoadTestValue, &p), E_INVALIDARG);
        EXPECT_EQ(p, nullptr);
        p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(create("", CLSID_VzLoadTest, IID_IVzLoadTestValue, &p), E_INVALIDARG);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_FALSE(is_loaded(path));
}

// The shared library looks beside itself, the program's executable does not lead there.
TEST(VZCreateObjectFromFile2, CreatesFromAModuleBesideTheSharedLibrary) {
    void* lib = dlopen(VZLOADTEST_LIBVZKIT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto fromFile = reinterpret_cast<CreateFn>(dlsym(lib, "VZCreateObjectFromFile"));
    auto fromFile2 = reinterpret_cast<CreateFn>(dlsym(lib, "VZCreateObjectFromFile2"));
    ASSERT_NE(fromFile, nullptr);
    ASSERT_NE(fromFile2, nullptr);

    HRESULT hr = 0;
    EXPECT_EQ(create_value(fromFile, "vzloadtest_lib.so", &hr), -1) << "not beside the program";
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(create_value(fromFile2, "vzloadtest_lib.so", &hr), 3);
    EXPECT_EQ(hr, S_OK);
}

}  // namespace
