// RQSession as the built module exports it, reached by name the way a client
// reaches it: copy and assignment change nothing, and the virtual table and
// its type record are laid out for the client's compiler.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/RefHost.h"
#include "tests/support/TestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cxxabi.h>
#include <dlfcn.h>

#include <typeinfo>
#endif

namespace {

// An object's storage: the virtual table pointer and room around it, filled
// with a pattern so that any write shows.
using Storage = std::array<uint64_t, 4>;

Storage Pattern(uint64_t seed) {
  Storage s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = seed * 0x0101010101010101ull + i;
  return s;
}

#if defined(_WIN32)

// The client's convention: the object in rcx, the other in rdx, the object
// back in rax. On x86-64 Windows every function passes its first two
// arguments that way.
using Construct = void* (*)(void* self);
using Copy = void* (*)(void* self, const void* other);
using Destroy = void (*)(void* self);
using DeletingDestroy = void* (*)(void* self, unsigned flags);

class RQSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::LoadedModule();
    module_ = GetModuleHandleA(refhost::DefaultModulePath().c_str());
    ASSERT_NE(module_, nullptr);
    base_ = reinterpret_cast<const uint8_t*>(module_);
  }
  template <typename T>
  T Get(const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }
  const uint8_t* Rva(const uint8_t* p) const {
    uint32_t rva;
    std::memcpy(&rva, p, 4);
    return base_ + rva;
  }
  HMODULE module_ = nullptr;
  const uint8_t* base_ = nullptr;
};

TEST_F(RQSessionTest, ConstructorsStoreOnlyTheVirtualTableAndReturnTheObject) {
  auto table = Get<void* const*>("??_7RQSession@@6B@");
  auto construct = Get<Construct>("??0RQSession@@IEAA@XZ");
  auto copy = Get<Copy>("??0RQSession@@QEAA@AEBV0@@Z");
  ASSERT_NE(table, nullptr);
  ASSERT_NE(construct, nullptr);
  ASSERT_NE(copy, nullptr);

  Storage made = Pattern(1);
  EXPECT_EQ(construct(made.data()), made.data());
  Storage want = Pattern(1);
  want[0] = reinterpret_cast<uint64_t>(table);
  EXPECT_EQ(made, want);

  const Storage source = Pattern(2);
  Storage copied = Pattern(3);
  EXPECT_EQ(copy(copied.data(), source.data()), copied.data());
  want = Pattern(3);
  want[0] = reinterpret_cast<uint64_t>(table);
  EXPECT_EQ(copied, want);
  EXPECT_EQ(source, Pattern(2));
}

TEST_F(RQSessionTest, AssignmentAndDestructorChangeNothing) {
  auto assign = Get<Copy>("??4RQSession@@QEAAAEAV0@AEBV0@@Z");
  auto destroy = Get<Destroy>("??1RQSession@@UEAA@XZ");
  ASSERT_NE(assign, nullptr);
  ASSERT_NE(destroy, nullptr);
  Storage to = Pattern(4);
  const Storage from = Pattern(5);
  EXPECT_EQ(assign(to.data(), from.data()), to.data());
  EXPECT_EQ(to, Pattern(4));
  EXPECT_EQ(from, Pattern(5));
  destroy(to.data());
  EXPECT_EQ(to, Pattern(4));
}

// The address a slot leads to: a jump through the import table (jmp
// [rip+disp32]) is followed to the imported function.
const void* Target(const void* code) {
  const auto* p = static_cast<const uint8_t*>(code);
  if (p[0] == 0xFF && p[1] == 0x25) {
    int32_t disp;
    std::memcpy(&disp, p + 2, 4);
    const void* const* slot = reinterpret_cast<const void* const*>(p + 6 + disp);
    return *slot;
  }
  return code;
}

TEST_F(RQSessionTest, VirtualTableHasDestructorThenSevenPureCallSlots) {
  auto table = Get<void* const*>("??_7RQSession@@6B@");
  ASSERT_NE(table, nullptr);
  HMODULE runtime = GetModuleHandleA("msvcrt.dll");
  ASSERT_NE(runtime, nullptr);
  const void* purecall = reinterpret_cast<void*>(GetProcAddress(runtime, "_purecall"));
  ASSERT_NE(purecall, nullptr);
  for (int slot = 1; slot <= 7; ++slot) EXPECT_EQ(Target(table[slot]), purecall) << slot;

  // Slot 0, the deleting destructor: returns the object, changes and frees
  // nothing.
  const auto destroy = reinterpret_cast<DeletingDestroy>(table[0]);
  const auto* image = base_;
  EXPECT_GE(static_cast<const uint8_t*>(table[0]), image);
  Storage object = Pattern(6);
  EXPECT_EQ(destroy(object.data(), 0), object.data());
  EXPECT_EQ(object, Pattern(6));
}

TEST_F(RQSessionTest, TypeRecordNamesTheClassWithNoBases) {
  auto table = Get<void* const*>("??_7RQSession@@6B@");
  ASSERT_NE(table, nullptr);
  const auto* locator = static_cast<const uint8_t*>(table[-1]);
  ASSERT_NE(locator, nullptr);
  uint32_t head[3];
  std::memcpy(head, locator, sizeof(head));
  EXPECT_EQ(head[0], 1u);  // image-relative records
  EXPECT_EQ(head[1], 0u);  // the table sits at offset 0 of the object
  EXPECT_EQ(head[2], 0u);
  EXPECT_EQ(Rva(locator + 20), locator);  // the locator's own offset

  const uint8_t* type = Rva(locator + 12);
  EXPECT_STREQ(reinterpret_cast<const char*>(type + 16), ".?AVRQSession@@");

  const uint8_t* hierarchy = Rva(locator + 16);
  uint32_t h[3];
  std::memcpy(h, hierarchy, sizeof(h));
  EXPECT_EQ(h[0], 0u);
  EXPECT_EQ(h[1], 0u);  // no multiple or virtual inheritance
  ASSERT_EQ(h[2], 1u);  // the class itself, no base
  const uint8_t* self = Rva(Rva(hierarchy + 12));
  EXPECT_EQ(Rva(self), type);
  int32_t d[5];
  std::memcpy(d, self + 4, sizeof(d));
  EXPECT_EQ(d[0], 0);   // contained bases
  EXPECT_EQ(d[1], 0);   // member displacement
  EXPECT_EQ(d[2], -1);  // no virtual base table
  EXPECT_EQ(d[3], 0);
  EXPECT_EQ(Rva(self + 24), hierarchy);
}

#else

// The platform's own names for the members (Itanium C++ ABI).
class RQSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dlopen(refhost::DefaultModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (library_) dlclose(library_);
  }
  template <typename T>
  T Get(const char* name) {
    return reinterpret_cast<T>(dlsym(library_, name));
  }
  void* library_ = nullptr;
};

using Construct = void (*)(void* self);
using Copy = void (*)(void* self, const void* other);
using Assign = void* (*)(void* self, const void* other);

TEST_F(RQSessionTest, ConstructorsStoreOnlyTheVirtualTable) {
  auto table = Get<void* const*>("_ZTV9RQSession");
  auto construct = Get<Construct>("_ZN9RQSessionC2Ev");
  auto copy = Get<Copy>("_ZN9RQSessionC2ERKS_");
  ASSERT_NE(table, nullptr);
  ASSERT_NE(construct, nullptr);
  ASSERT_NE(copy, nullptr);
  const uint64_t point = reinterpret_cast<uint64_t>(table + 2);  // past offset and type

  Storage made = Pattern(1);
  construct(made.data());
  Storage want = Pattern(1);
  want[0] = point;
  EXPECT_EQ(made, want);

  const Storage source = Pattern(2);
  Storage copied = Pattern(3);
  copy(copied.data(), source.data());
  want = Pattern(3);
  want[0] = point;
  EXPECT_EQ(copied, want);
  EXPECT_EQ(source, Pattern(2));
}

TEST_F(RQSessionTest, AssignmentChangesNothingAndReturnsTheObject) {
  auto assign = Get<Assign>("_ZN9RQSessionaSERKS_");
  ASSERT_NE(assign, nullptr);
  Storage to = Pattern(4);
  const Storage from = Pattern(5);
  EXPECT_EQ(assign(to.data(), from.data()), to.data());
  EXPECT_EQ(to, Pattern(4));
  EXPECT_EQ(from, Pattern(5));
}

TEST_F(RQSessionTest, VirtualTableHasDestructorThenSevenPureSlots) {
  auto table = Get<void* const*>("_ZTV9RQSession");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table[0], nullptr);  // offset to the top of the object
  EXPECT_EQ(table[1], Get<void*>("_ZTI9RQSession"));
  // The two destructor slots: an abstract class's own table may leave them
  // empty (GCC does), since no object of exactly this class is destroyed
  // through it; otherwise they hold the class's destructors.
  EXPECT_TRUE(table[2] == nullptr || table[2] == Get<void*>("_ZN9RQSessionD1Ev"));
  EXPECT_TRUE(table[3] == nullptr || table[3] == Get<void*>("_ZN9RQSessionD0Ev"));
  EXPECT_NE(Get<void*>("_ZN9RQSessionD1Ev"), nullptr);
  EXPECT_NE(Get<void*>("_ZN9RQSessionD0Ev"), nullptr);
  void* pure = dlsym(RTLD_DEFAULT, "__cxa_pure_virtual");
  ASSERT_NE(pure, nullptr);
  for (int slot = 4; slot < 4 + 7; ++slot) EXPECT_EQ(table[slot], pure) << slot - 3;
}

TEST_F(RQSessionTest, TypeRecordNamesTheClassWithNoBases) {
  const auto* type = Get<const std::type_info*>("_ZTI9RQSession");
  ASSERT_NE(type, nullptr);
  EXPECT_STREQ(type->name(), "9RQSession");
  // A class type without bases has a record of exactly this kind.
  EXPECT_EQ(typeid(*type), typeid(abi::__class_type_info));
}

#endif

}  // namespace
