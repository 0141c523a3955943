// The part of AMD's Advanced Media Framework (AMF 1.4.30) that the AMF backend calls, declared
// here from AMD's published API reference. AMF objects are C++ interfaces compiled by MSVC; they
// are reached here through their virtual tables, declared as records of function pointers in
// the published slot order (the object passed first, as the interfaces' C form does), with the
// slot offsets asserted. Slots the backend never calls are untyped. Where MSVC reverses the
// order of overloaded virtual functions (GetPropertyInfo), the Windows order is declared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::gpu::amf {

using Result = std::int32_t;

// Zero is the only plain success. The encoder reads kRepeat from QueryOutput as "no picture yet"
// and polls again, but treats kNeedMoreInput from SubmitInput as a failure, because each picture
// must come out before the next goes in.
inline constexpr Result kOk = 0;
inline constexpr Result kOutOfMemory = 6;
inline constexpr Result kNoInterface = 8;
inline constexpr Result kNotImplemented = 9;
inline constexpr Result kNoDevice = 17;
inline constexpr Result kDirectXFailed = 18;
inline constexpr Result kRepeat = 24;
inline constexpr Result kNeedMoreInput = 44;

// major 1 (bits 48..63), minor 4 (32..47), release 30 (16..31), build 0.
inline constexpr std::uint64_t kRequiredVersion = 0x00010004001E0000ull;

// These values cross the binary boundary as plain 32-bit integers. The compiler cannot tell a
// format from a memory type, so a swapped constant still builds and asks the runtime for something
// else.
inline constexpr std::int32_t kSurfaceNv12 = 1;
inline constexpr std::int32_t kMemoryHost = 1;
inline constexpr std::int32_t kMemoryDx11 = 3;
inline constexpr std::int32_t kPlaneY = 2;
inline constexpr std::int32_t kPlaneUv = 3;
inline constexpr std::int32_t kDx11_0 = 110;
inline constexpr std::int32_t kAccelHardware = 0;
inline constexpr std::int32_t kAccelGpu = 1;
inline constexpr std::int32_t kFrameProgressive = 0;
// A bit in PropertyInfo::accessType, to be tested with a mask and not by equality.
inline constexpr std::int32_t kPropertyAccessWriteRuntime = 4;

// Tells which union member of a Variant holds the value. The fixed 32-bit base type matches
// Variant::type.
enum VariantType : std::int32_t {
  kVariantEmpty = 0,
  kVariantBool = 1,
  kVariantInt64 = 2,
  kVariantSize = 5,
  kVariantRate = 7,
};

struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

// Encoder output arrives as a general Data object; this identifier is what QueryInterface needs to
// hand out its Buffer side.
inline constexpr Guid kBufferIid = {0xB04B7248, 0xB6F0, 0x4321,
                                    {0xB6, 0x91, 0xBA, 0xA4, 0x74, 0x0F, 0x9F, 0xCB}};

struct Size {
  std::int32_t width;
  std::int32_t height;
};

struct Rate {
  std::uint32_t num;
  std::uint32_t den;
};

// AMFVariantStruct: the type, then a 16-byte union aligned for its 64-bit members.
struct Variant {
  // Set this together with the matching union member, and check it before reading one.
  std::int32_t type;
  union {
    bool boolValue;
    std::int64_t int64Value;
    double doubleValue;
    void* pointerValue;
    Size sizeValue;
    Rate rateValue;
    // Four 32-bit values make this the largest member, and so give the union its 16 bytes.
    std::int32_t rectValue[4];
  };
};
// The tag takes 4 bytes, 4 more pad the union to its 8-byte alignment, and 16 bytes of union bring
// the total to 24.
static_assert(offsetof(Variant, int64Value) == 8);
static_assert(sizeof(Variant) == 24);

// AMFPropertyInfo: one pointer-sized field first (once the virtual destructor's table pointer).
struct PropertyInfo {
  void* reserved;
  const wchar_t* name;
  const wchar_t* desc;
  std::int32_t type;
  std::uint32_t contentType;
  Variant defaultValue;
  Variant minValue;
  Variant maxValue;
  std::int32_t accessType;
  const void* enumDescription;
};
// Three pointers and two 32-bit fields end at 32; three variants of 24 bytes end at 104; the
// access type, 4 bytes of padding and a pointer end at 120.
static_assert(offsetof(PropertyInfo, defaultValue) == 32);
static_assert(offsetof(PropertyInfo, accessType) == 104);
static_assert(sizeof(PropertyInfo) == 120);

// Declared ahead because the tables name these types in their signatures, while the records
// themselves need the finished tables.
struct Factory;
struct Context;
struct Component;
struct Caps;
struct IoCaps;
struct Data;
struct Surface;
struct Buffer;
struct Plane;

// AMFInterface: slots 0..2.
template <typename Self>
struct InterfaceSlots {
  // On x64 the object pointer travels as an ordinary first argument, so a plain function pointer
  // can call a C++ virtual method.
  std::int32_t (*Acquire)(Self*);
  std::int32_t (*Release)(Self*);
  Result (*QueryInterface)(Self*, const Guid*, void**);
};
// Self changes only what the pointers point to, not their size, so checking one instance checks
// the layout for the others.
static_assert(sizeof(InterfaceSlots<Data>) == 3 * sizeof(void*));

// AMFPropertyStorage: slots 3..12 after the interface.
template <typename Self>
struct PropertyStorageSlots {
  InterfaceSlots<Self> base;
  // The variant goes by value. At 24 bytes, Windows x64 passes it as a pointer to a copy, so its
  // layout is part of this call.
  Result (*SetProperty)(Self*, const wchar_t*, Variant);
  Result (*GetProperty)(Self*, const wchar_t*, Variant*);
  bool (*HasProperty)(Self*, const wchar_t*);
  // Each untyped entry holds the place of one slot. Removing one would shift those after it, and
  // later calls would land in the wrong function.
  void* GetPropertyCount;
  void* GetPropertyAt;
  void* Clear;
  void* AddTo;
  void* CopyTo;
  void* AddObserver;
  void* RemoveObserver;
};
static_assert(sizeof(PropertyStorageSlots<Data>) == 13 * sizeof(void*));
static_assert(offsetof(PropertyStorageSlots<Data>, SetProperty) == 3 * sizeof(void*));

// This table has no reference-counting slots in front: a factory is not released, and goes away
// with the library.
struct FactoryVtbl {
  Result (*CreateContext)(Factory*, Context**);
  Result (*CreateComponent)(Factory*, Context*, const wchar_t*, Component**);
  void* SetCacheFolder;
  void* GetCacheFolder;
  void* GetDebug;
  void* GetTrace;
  void* GetPrograms;
};
static_assert(offsetof(FactoryVtbl, CreateComponent) == 1 * sizeof(void*));

struct ContextVtbl {
  PropertyStorageSlots<Context> storage;
  Result (*Terminate)(Context*);
  void* dx9[4];
  Result (*InitDX11)(Context*, void*, std::int32_t);
  void* (*GetDX11Device)(Context*, std::int32_t);
  void* LockDX11;
  void* UnlockDX11;
  // The grouped slots must add up: 22 to 29 here, then 30 to 34, 35 to 38 and 39 to 42, which puts
  // AllocBuffer at 43 and AllocSurface at 44.
  void* openCl[8];
  void* openGl[5];
  void* xv[4];
  void* gralloc[4];
  void* AllocBuffer;
  // Takes memory type, format, width and height in that order, all 32-bit, so swapped arguments
  // would compile.
  Result (*AllocSurface)(Context*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, Surface**);
};
static_assert(offsetof(ContextVtbl, Terminate) == 13 * sizeof(void*));
static_assert(offsetof(ContextVtbl, InitDX11) == 18 * sizeof(void*));
static_assert(offsetof(ContextVtbl, GetDX11Device) == 19 * sizeof(void*));
static_assert(offsetof(ContextVtbl, AllocSurface) == 44 * sizeof(void*));

// AMFComponent derives from AMFPropertyStorageEx (slots 13..16).
struct ComponentVtbl {
  PropertyStorageSlots<Component> storage;
  void* GetPropertiesInfoCount;
  Result (*GetPropertyInfo)(Component*, const wchar_t*, const PropertyInfo**);
  void* GetPropertyInfoAt;
  void* ValidateProperty;
  Result (*Init)(Component*, std::int32_t, std::int32_t, std::int32_t);
  void* ReInit;
  Result (*Terminate)(Component*);
  void* Drain;
  void* Flush;
  // A Surface may be passed as Data because both tables begin with the same DataSlots.
  Result (*SubmitInput)(Component*, Data*);
  Result (*QueryOutput)(Component*, Data**);
  void* GetContext;
  void* SetOutputDataAllocatorCB;
  Result (*GetCaps)(Component*, Caps**);
  void* Optimize;
};
static_assert(offsetof(ComponentVtbl, GetPropertyInfo) == 14 * sizeof(void*));
static_assert(offsetof(ComponentVtbl, Init) == 17 * sizeof(void*));
static_assert(offsetof(ComponentVtbl, Terminate) == 19 * sizeof(void*));
static_assert(offsetof(ComponentVtbl, SubmitInput) == 22 * sizeof(void*));
static_assert(offsetof(ComponentVtbl, GetCaps) == 26 * sizeof(void*));

struct CapsVtbl {
  PropertyStorageSlots<Caps> storage;
  std::int32_t (*GetAccelerationType)(Caps*);
  Result (*GetInputCaps)(Caps*, IoCaps**);
  void* GetOutputCaps;
};
static_assert(offsetof(CapsVtbl, GetInputCaps) == 14 * sizeof(void*));

// Built directly on the interface slots, without property storage, so its own methods start at
// slot 3 and named properties must be read from Caps.
struct IoCapsVtbl {
  InterfaceSlots<IoCaps> base;
  void (*GetWidthRange)(IoCaps*, std::int32_t*, std::int32_t*);
  void (*GetHeightRange)(IoCaps*, std::int32_t*, std::int32_t*);
  void* GetVertAlign;
  std::int32_t (*GetNumOfFormats)(IoCaps*);
  Result (*GetFormatAt)(IoCaps*, std::int32_t, std::int32_t*, bool*);
  std::int32_t (*GetNumOfMemoryTypes)(IoCaps*);
  Result (*GetMemoryTypeAt)(IoCaps*, std::int32_t, std::int32_t*, bool*);
  void* IsInterlacedSupported;
};
static_assert(offsetof(IoCapsVtbl, GetWidthRange) == 3 * sizeof(void*));
static_assert(offsetof(IoCapsVtbl, GetNumOfFormats) == 6 * sizeof(void*));
static_assert(offsetof(IoCapsVtbl, GetMemoryTypeAt) == 9 * sizeof(void*));

// AMFData: slots 13..22 after the property storage.
template <typename Self>
struct DataSlots {
  // Surface and Buffer share this prefix, and their own slots begin at 23.
  PropertyStorageSlots<Self> storage;
  std::int32_t (*GetMemoryType)(Self*);
  void* Duplicate;
  // Moves the content to another memory type within the same object, so native pointers taken
  // earlier must not be used afterwards.
  Result (*Convert)(Self*, std::int32_t);
  void* Interop;
  void* GetDataType;
  void* IsReusable;
  // Times and durations count units of 100 nanoseconds.
  void (*SetPts)(Self*, std::int64_t);
  std::int64_t (*GetPts)(Self*);
  void (*SetDuration)(Self*, std::int64_t);
  void* GetDuration;
};
static_assert(offsetof(DataSlots<Data>, GetMemoryType) == 13 * sizeof(void*));
static_assert(offsetof(DataSlots<Data>, Convert) == 15 * sizeof(void*));
static_assert(offsetof(DataSlots<Data>, SetPts) == 19 * sizeof(void*));
static_assert(sizeof(DataSlots<Data>) == 23 * sizeof(void*));

struct DataVtbl {
  DataSlots<Data> data;
};

struct SurfaceVtbl {
  DataSlots<Surface> data;
  std::int32_t (*GetFormat)(Surface*);
  std::size_t (*GetPlanesCount)(Surface*);
  void* GetPlaneAt;
  Plane* (*GetPlane)(Surface*, std::int32_t);
  void* GetFrameType;
  void (*SetFrameType)(Surface*, std::int32_t);
  void* SetCrop;
  void* CopySurfaceRegion;
  void* AddObserver;
  void* RemoveObserver;
};
static_assert(offsetof(SurfaceVtbl, GetFormat) == 23 * sizeof(void*));
static_assert(offsetof(SurfaceVtbl, GetPlane) == 26 * sizeof(void*));
static_assert(offsetof(SurfaceVtbl, SetFrameType) == 28 * sizeof(void*));

struct BufferVtbl {
  DataSlots<Buffer> data;
  void* SetSize;
  std::size_t (*GetSize)(Buffer*);
  void* (*GetNative)(Buffer*);
  void* AddObserver;
  void* RemoveObserver;
};
static_assert(offsetof(BufferVtbl, GetSize) == 24 * sizeof(void*));
static_assert(offsetof(BufferVtbl, GetNative) == 25 * sizeof(void*));

struct PlaneVtbl {
  InterfaceSlots<Plane> base;
  void* GetType;
  void* (*GetNative)(Plane*);
  std::int32_t (*GetPixelSizeInBytes)(Plane*);
  std::int32_t (*GetOffsetX)(Plane*);
  std::int32_t (*GetOffsetY)(Plane*);
  std::int32_t (*GetWidth)(Plane*);
  std::int32_t (*GetHeight)(Plane*);
  // The horizontal pitch is in bytes and the vertical one in rows, while GetWidth counts pixels:
  // an NV12 chroma plane 960 pixels wide needs 1920 bytes a row.
  std::int32_t (*GetHPitch)(Plane*);
  std::int32_t (*GetVPitch)(Plane*);
  bool (*IsTiled)(Plane*);
};
static_assert(offsetof(PlaneVtbl, GetNative) == 4 * sizeof(void*));
static_assert(offsetof(PlaneVtbl, IsTiled) == 12 * sizeof(void*));

// Every AMF object starts with its table pointer.
struct Factory {
  // These records show only the first field of an object the runtime made. Handle them by pointer;
  // a copy would hold the table pointer and none of the object's state.
  const FactoryVtbl* vtbl;
};
struct Context {
  const ContextVtbl* vtbl;
};
struct Component {
  const ComponentVtbl* vtbl;
};
struct Caps {
  const CapsVtbl* vtbl;
};
struct IoCaps {
  const IoCapsVtbl* vtbl;
};
struct Data {
  const DataVtbl* vtbl;
};
struct Surface {
  const SurfaceVtbl* vtbl;
};
struct Buffer {
  const BufferVtbl* vtbl;
};
struct Plane {
  const PlaneVtbl* vtbl;
};

// Library exports (cdecl, the platform default on x64).
using PfnInit = Result (*)(std::uint64_t version, Factory** factory);
using PfnQueryVersion = Result (*)(std::uint64_t* version);

}  // namespace host::gpu::amf
