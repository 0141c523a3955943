// The part of the NVIDIA video encoder API (NVENC API 12.0) that the NVENC backend calls,
// declared here from NVIDIA's published API reference: the function list filled by
// NvEncodeAPICreateInstance and the parameter structures of the calls, with their 12.0 sizes
// and field offsets asserted. Bit fields are kept as one 32-bit word with named bits. Fields the
// backend never touches are reserved space. The runtime is loaded at run time and never linked.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::gpu::nvenc {

using Status = std::int32_t;

// Success is zero and failures are positive, so a result is tested against this value and not for
// its sign. Because Status is a plain integer, a code missing from this list still passes through
// unchanged and can be reported as a number.
inline constexpr Status kSuccess = 0;
inline constexpr Status kErrInvalidEncoderDevice = 3;
inline constexpr Status kErrInvalidDevice = 4;
inline constexpr Status kErrDeviceNotExist = 5;
inline constexpr Status kErrOutOfMemory = 10;
// Answers a lock made with kLockDoNotWait while the buffer is still in use. The output is not
// lost: the same lock can be tried again later.
inline constexpr Status kErrLockBusy = 13;
// The runtime returns this when the version word of a structure does not match what it expects, so
// a forgotten version field shows up here even if the other fields are right.
inline constexpr Status kErrInvalidVersion = 15;
// The picture was accepted but no output is ready for it yet. Treating this as a failed encode
// would drop a picture the encoder already holds, and locking its bitstream now would be too
// early.
inline constexpr Status kErrNeedMoreInput = 17;
inline constexpr Status kErrGeneric = 20;

// (major << 4) | minor, as NvEncodeAPIGetMaxSupportedVersion reports it.
inline constexpr std::uint32_t kRequiredMaxVersion = 0xC0;
// The API version the structures carry: 12.0.
inline constexpr std::uint32_t kApiVersion = 12;

// Each version word combines the API version in the low bits, the structure's own revision from
// bit 16 and a fixed 7 from bit 28. Here 0x7002000C is revision 2 under API 12, which is 0x0C. The
// words must change together with kApiVersion and the layouts below.
inline constexpr std::uint32_t kFunctionListVersion = 0x7002000C;
inline constexpr std::uint32_t kOpenSessionVersion = 0x7001000C;
inline constexpr std::uint32_t kCapsParamVersion = 0x7001000C;
// The leading F is the usual 7 with bit 31 added, which the API requires for some structures:
// 0x7004000C | 0x80000000 = 0xF004000C. Without that bit the runtime would see a different
// version.
inline constexpr std::uint32_t kPresetConfigVersion = 0xF004000C;
inline constexpr std::uint32_t kConfigVersion = 0xF008000C;
inline constexpr std::uint32_t kInitializeParamsVersion = 0xF005000C;
inline constexpr std::uint32_t kReconfigureParamsVersion = 0xF001000C;
inline constexpr std::uint32_t kCreateInputBufferVersion = 0x7001000C;
inline constexpr std::uint32_t kCreateBitstreamBufferVersion = 0x7001000C;
inline constexpr std::uint32_t kEventParamsVersion = 0x7001000C;
inline constexpr std::uint32_t kLockInputBufferVersion = 0x7001000C;
inline constexpr std::uint32_t kPicParamsVersion = 0xF006000C;
inline constexpr std::uint32_t kLockBitstreamVersion = 0x7002000C;
inline constexpr std::uint32_t kRegisterResourceVersion = 0x7004000C;
inline constexpr std::uint32_t kMapInputResourceVersion = 0x7004000C;

// Laid out like a Windows GUID, with no padding: 4 + 2 + 2 + 8 = 16 bytes. The entry points take
// it by value, so its size and member order are part of the calling convention.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

// Compares member by member so that it also works in constant expressions, where memcmp does not.
// Two GUIDs that differ just in data4[7] pass the first test and seven loop turns before the
// eighth returns false.
constexpr bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}

// Names the codec in capability, profile, format and preset queries as well as in
// InitializeParams::encodeGUID. The same GUID has to be used throughout, since the answers hold
// for one codec.
inline constexpr Guid kCodecH264 = {0x6BC82762, 0x4E63, 0x4CA4,
                                    {0xAA, 0x85, 0x1E, 0x50, 0xF3, 0x21, 0xF6, 0xBF}};
// Baseline has neither B-frames nor CABAC, so a Config with this profile has to agree with it:
// frameIntervalP without B-frames and entropyCodingMode set to kEntropyCavlc.
inline constexpr Guid kProfileBaseline = {0x0727BCAA, 0x78C4, 0x4C83,
                                          {0x8C, 0x2F, 0xEF, 0x3D, 0xFF, 0x26, 0x7C, 0x6A}};
// A preset is a starting point and not a full configuration: the Ex preset query takes it with a
// tuning value and fills a Config, which can then be adjusted before the encoder is initialized.
inline constexpr Guid kPresetP1 = {0xFC0A8D3E, 0x45F8, 0x4CF8,
                                   {0x80, 0xC7, 0x29, 0x88, 0x71, 0x59, 0x0E, 0xBF}};

// NV_ENC_CAPS values.
enum Caps : std::uint32_t {
  // These values are selectors written to CapsParam::capsToQuery, not bits, so they cannot be
  // combined; each capability takes a query of its own.
  kCapsWidthMax = 16,
  kCapsHeightMax = 17,
  kCapsSupportDynBitrateChange = 20,
  kCapsSupportCustomVbvBufSize = 26,
  kCapsSupportRefPicInvalidation = 28,
  // Asynchronous encoding with completion events depends on this capability. Where it is zero,
  // enableEncodeAsync has to stay zero and no event may be registered.
  kCapsAsyncEncodeSupport = 30,
  // The limit counts 16x16 macroblocks, with partial ones rounded up. A 1920x1080 picture takes
  // 120 x 68 = 8160, so it can exceed this limit even when its width and height are within theirs.
  kCapsMbNumMax = 31,
  // The same count multiplied by the frame rate: 8160 macroblocks at 60 frames per second are
  // 489600.
  kCapsMbPerSecMax = 32,
  kCapsWidthMin = 45,
  kCapsHeightMin = 46,
  kCapsSupportMultipleRefFrames = 47,
};

inline constexpr std::uint32_t kBufferFormatNv12 = 1;
inline constexpr std::uint32_t kDeviceTypeDirectX = 0;
inline constexpr std::uint32_t kInputResourceTypeDirectX = 0;
inline constexpr std::uint32_t kBufferUsageInputImage = 0;
inline constexpr std::uint32_t kTuningUltraLowLatency = 3;
inline constexpr std::uint32_t kRateControlCbr = 2;
inline constexpr std::uint32_t kFrameFieldModeFrame = 1;
inline constexpr std::uint32_t kEntropyCavlc = 2;
inline constexpr std::uint32_t kPicStructFrame = 1;
inline constexpr std::uint32_t kNumRefFrames1 = 1;
// As Config::gopLength this turns periodic key frames off. A new IDR then has to be requested, for
// example with kPicFlagForceIdr when a decoder joins or loses data.
inline constexpr std::uint32_t kInfiniteGop = 0xFFFFFFFF;

// The picture flags are bits and may be combined: forcing an IDR together with its parameter sets
// gives 0x2 | 0x4 = 0x6.
inline constexpr std::uint32_t kPicFlagForceIdr = 0x2;
inline constexpr std::uint32_t kPicFlagOutputSpsPps = 0x4;
// Marks the end of the stream and carries no picture. It makes the encoder finish what it still
// holds, and belongs before the session is destroyed.
inline constexpr std::uint32_t kPicFlagEos = 0x8;

inline constexpr std::uint32_t kPicTypeP = 0;
inline constexpr std::uint32_t kPicTypeI = 2;
inline constexpr std::uint32_t kPicTypeIdr = 3;
inline constexpr std::uint32_t kPicTypeNonRefP = 7;

// Carries just the question. The answer arrives through the separate int pointer of
// PfnGetEncodeCaps, so the structure itself holds no result to read.
struct CapsParam {
  std::uint32_t version;
  std::uint32_t capsToQuery;
  std::uint32_t reserved[62];
};
static_assert(sizeof(CapsParam) == 256);

// The caller fills in size and format, and the runtime returns its handle in inputBuffer. That
// handle is not a pixel address: writing pixels takes a LockInputBuffer call. The 57 reserved
// words end at byte 268, so 4 bytes of padding precede the pointers at 272, and 63 of those bring
// the size to 776.
struct CreateInputBuffer {
  std::uint32_t version;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t memoryHeap;
  std::uint32_t bufferFmt;
  std::uint32_t reserved;
  void* inputBuffer;
  void* pSysMemBuffer;
  std::uint32_t reserved1[57];
  void* reserved2[63];
};
static_assert(offsetof(CreateInputBuffer, inputBuffer) == 24);
static_assert(sizeof(CreateInputBuffer) == 776);

// The runtime returns the output handle in bitstreamBuffer, which is later passed as
// PicParams::outputBitstream and LockBitstream::outputBitstream. It belongs to the session and has
// to be destroyed before the session is.
struct CreateBitstreamBuffer {
  std::uint32_t version;
  std::uint32_t size;
  std::uint32_t memoryHeap;
  std::uint32_t reserved;
  void* bitstreamBuffer;
  void* bitstreamBufferPtr;
  std::uint32_t reserved1[58];
  void* reserved2[64];
};
static_assert(offsetof(CreateBitstreamBuffer, bitstreamBuffer) == 16);
static_assert(sizeof(CreateBitstreamBuffer) == 776);

// One quantizer per picture type. Higher values mean coarser pictures and fewer bits, so as minQP
// this limits quality and as maxQP it limits how far quality may fall.
struct Qp {
  std::uint32_t qpInterP;
  std::uint32_t qpInterB;
  std::uint32_t qpIntra;
};

// Bits of RateControlParams::flags.
inline constexpr std::uint32_t kRcEnableAq = 1u << 3;
// Lookahead makes the encoder hold pictures back to analyse them, which adds delay. A Config taken
// from a preset may have bits set already, so clear a bit with & ~kRcEnableLookahead and leave the
// others as they are.
inline constexpr std::uint32_t kRcEnableLookahead = 1u << 5;
inline constexpr std::uint32_t kRcEnableTemporalAq = 1u << 8;
inline constexpr std::uint32_t kRcZeroReorderDelay = 1u << 9;

// Rates are in bits per second and the VBV fields in bits. At 6000000 bits per second and 60
// frames per second, a buffer of one frame is 100000 bits; a smaller buffer keeps picture sizes
// more even at the cost of quality in hard scenes. The minQP, maxQP and initialRCQP members take
// effect through enable bits in flags, so filling them in is not enough.
struct RateControlParams {
  std::uint32_t version;
  std::uint32_t rateControlMode;
  Qp constQP;
  std::uint32_t averageBitRate;
  std::uint32_t maxBitRate;
  std::uint32_t vbvBufferSize;
  std::uint32_t vbvInitialDelay;
  std::uint32_t flags;
  Qp minQP;
  Qp maxQP;
  Qp initialRCQP;
  std::uint32_t temporallayerIdxMask;
  std::uint8_t temporalLayerQP[8];
  std::uint8_t targetQuality;
  std::uint8_t targetQualityLSB;
  std::uint16_t lookaheadDepth;
  std::uint8_t lowDelayKeyFrameScale;
  std::int8_t yDcQPIndexOffset;
  std::int8_t uDcQPIndexOffset;
  std::int8_t vDcQPIndexOffset;
  std::uint32_t qpMapMode;
  std::uint32_t multiPass;
  std::uint32_t alphaLayerBitrateRatio;
  std::int8_t cbQPIndexOffset;
  std::int8_t crQPIndexOffset;
  std::uint16_t reserved2;
  std::uint32_t reserved[4];
};
static_assert(offsetof(RateControlParams, averageBitRate) == 20);
static_assert(offsetof(RateControlParams, flags) == 36);
static_assert(offsetof(RateControlParams, lookaheadDepth) == 90);
static_assert(sizeof(RateControlParams) == 128);

// The present flags decide whether the fields after them are written to the stream; a colour
// matrix without colourDescriptionPresentFlag has no effect. H.264 timing counts fields, so 60
// frames per second is timeScale 120 with numUnitInTicks 1.
struct H264VuiParameters {
  std::uint32_t overscanInfoPresentFlag;
  std::uint32_t overscanInfo;
  std::uint32_t videoSignalTypePresentFlag;
  std::uint32_t videoFormat;
  std::uint32_t videoFullRangeFlag;
  std::uint32_t colourDescriptionPresentFlag;
  std::uint32_t colourPrimaries;
  std::uint32_t transferCharacteristics;
  std::uint32_t colourMatrix;
  std::uint32_t chromaSampleLocationFlag;
  std::uint32_t chromaSampleLocationTop;
  std::uint32_t chromaSampleLocationBot;
  std::uint32_t bitstreamRestrictionFlag;
  std::uint32_t timingInfoPresentFlag;
  std::uint32_t numUnitInTicks;
  std::uint32_t timeScale;
  std::uint32_t reserved[12];
};
static_assert(sizeof(H264VuiParameters) == 112);

// Bits of H264Config::flags.
inline constexpr std::uint32_t kH264DisableSpsPps = 1u << 7;
inline constexpr std::uint32_t kH264RepeatSpsPps = 1u << 12;

// The level is ten times its usual name, so 41 is level 4.1, and 0 lets the encoder choose.
// idrPeriod is separate from Config::gopLength: a preset may have filled it, so a change of GOP
// length has to be made in both places. With maxNumRefFrames above one, older pictures remain to
// predict from after a reference is invalidated.
struct H264Config {
  std::uint32_t flags;
  std::uint32_t level;
  std::uint32_t idrPeriod;
  std::uint32_t separateColourPlaneFlag;
  std::uint32_t disableDeblockingFilterIDC;
  std::uint32_t numTemporalLayers;
  std::uint32_t spsId;
  std::uint32_t ppsId;
  std::uint32_t adaptiveTransformMode;
  std::uint32_t fmoMode;
  std::uint32_t bdirectMode;
  std::uint32_t entropyCodingMode;
  std::uint32_t stereoMode;
  std::uint32_t intraRefreshPeriod;
  std::uint32_t intraRefreshCnt;
  std::uint32_t maxNumRefFrames;
  std::uint32_t sliceMode;
  std::uint32_t sliceModeData;
  H264VuiParameters h264VUIParameters;
  std::uint32_t ltrNumFrames;
  std::uint32_t ltrTrustMode;
  std::uint32_t chromaFormatIDC;
  std::uint32_t maxTemporalLayers;
  std::uint32_t useBFramesAsRef;
  std::uint32_t numRefL0;
  std::uint32_t numRefL1;
  std::uint32_t reserved1[267];
  void* reserved2[64];
};
static_assert(offsetof(H264Config, entropyCodingMode) == 44);
static_assert(offsetof(H264Config, maxNumRefFrames) == 60);
static_assert(offsetof(H264Config, h264VUIParameters) == 72);
static_assert(offsetof(H264Config, chromaFormatIDC) == 192);
static_assert(offsetof(H264Config, numRefL0) == 204);
static_assert(sizeof(H264Config) == 1792);

// NV_ENC_CODEC_CONFIG: the H.264 member is the largest of the union.
union CodecConfig {
  // The union shares its storage, so the member in use follows from the codec GUID and nothing
  // here records it. The reserved words cover 320 x 4 = 1280 bytes; the size of 1792 comes from
  // this member.
  H264Config h264Config;
  std::uint32_t reserved[320];
};
static_assert(sizeof(CodecConfig) == 1792);

// Needs its own version word even when embedded in PresetConfig or pointed to by InitializeParams.
// frameIntervalP is the distance between P pictures: 1 gives no B-frames, 2 gives one between P
// pictures, and 0 gives intra pictures only.
struct Config {
  std::uint32_t version;
  Guid profileGUID;
  std::uint32_t gopLength;
  std::int32_t frameIntervalP;
  std::uint32_t monoChromeEncoding;
  std::uint32_t frameFieldMode;
  std::uint32_t mvPrecision;
  RateControlParams rcParams;
  CodecConfig encodeCodecConfig;
  std::uint32_t reserved[278];
  void* reserved2[64];
};
static_assert(offsetof(Config, gopLength) == 20);
static_assert(offsetof(Config, rcParams) == 40);
static_assert(offsetof(Config, encodeCodecConfig) == 168);
static_assert(sizeof(Config) == 3584);

struct MeHintCountsPerBlock {
  std::uint32_t counts;
  std::uint32_t reserved1[3];
};

// The frame rate is a fraction, so 29.97 is written as 30000 / 1001. With enablePTD set the
// encoder chooses picture types; otherwise the caller sets PicParams::pictureType. The maximum
// size bounds later resolution changes through ReconfigureParams. After privDataSize ends at byte
// 76, 4 bytes of padding put privData at 80.
struct InitializeParams {
  std::uint32_t version;
  Guid encodeGUID;
  Guid presetGUID;
  std::uint32_t encodeWidth;
  std::uint32_t encodeHeight;
  std::uint32_t darWidth;
  std::uint32_t darHeight;
  std::uint32_t frameRateNum;
  std::uint32_t frameRateDen;
  std::uint32_t enableEncodeAsync;
  std::uint32_t enablePTD;
  std::uint32_t flags;
  std::uint32_t privDataSize;
  void* privData;
  // A plain pointer with no ownership: the Config has to stay alive until the call that receives
  // this structure returns.
  Config* encodeConfig;
  std::uint32_t maxEncodeWidth;
  std::uint32_t maxEncodeHeight;
  MeHintCountsPerBlock maxMEHintCountsPerBlock[2];
  std::uint32_t tuningInfo;
  std::uint32_t bufferFormat;
  std::uint32_t reserved[287];
  void* reserved2[64];
};
static_assert(offsetof(InitializeParams, encodeWidth) == 36);
static_assert(offsetof(InitializeParams, enablePTD) == 64);
static_assert(offsetof(InitializeParams, encodeConfig) == 88);
static_assert(offsetof(InitializeParams, maxEncodeWidth) == 96);
static_assert(offsetof(InitializeParams, tuningInfo) == 136);
static_assert(sizeof(InitializeParams) == 1808);

// Bits of ReconfigureParams::flags.
inline constexpr std::uint32_t kReconfigureResetEncoder = 1u << 0;
inline constexpr std::uint32_t kReconfigureForceIdr = 1u << 1;

// Embeds a whole InitializeParams, which needs its own version and a valid encodeConfig, so a
// bitrate change has to repeat the settings that stay the same. The 8-byte alignment of the inner
// structure leaves 4 bytes after version and 4 after flags: 8 + 1808 + 4 + 4 = 1824.
struct ReconfigureParams {
  std::uint32_t version;
  InitializeParams reInitEncodeParams;
  std::uint32_t flags;
};
static_assert(offsetof(ReconfigureParams, reInitEncodeParams) == 8);
static_assert(offsetof(ReconfigureParams, flags) == 1816);
static_assert(sizeof(ReconfigureParams) == 1824);

// Both version and presetCfg.version have to be set before the preset query, because the runtime
// checks the inner structure too.
struct PresetConfig {
  std::uint32_t version;
  Config presetCfg;
  std::uint32_t reserved1[255];
  void* reserved2[64];
};
static_assert(offsetof(PresetConfig, presetCfg) == 8);
static_assert(sizeof(PresetConfig) == 5128);

// NV_ENC_CODEC_PIC_PARAMS: the AV1 member (1552 bytes) is the largest of the union.
union CodecPicParams {
  std::uint32_t reserved[256];
  std::uint8_t bytes[1552];
  // Exists for its alignment. With 4-byte alignment the union would follow pictureType at byte 76
  // of PicParams; the pointer moves it to 80, as asserted below.
  void* alignment;
};
static_assert(sizeof(CodecPicParams) == 1552);

// Describes one submitted picture. inputBuffer takes either a created buffer or a mappedResource,
// and bufferFmt has to match it. completionEvent is for asynchronous sessions and must be
// registered first. Neither the input nor the output buffer may be reused until this picture's
// output is complete.
struct PicParams {
  std::uint32_t version;
  std::uint32_t inputWidth;
  std::uint32_t inputHeight;
  std::uint32_t inputPitch;
  std::uint32_t encodePicFlags;
  std::uint32_t frameIdx;
  // Comes back as LockBitstream::outputTimeStamp and is also the value by which
  // PfnInvalidateRefFrames finds a picture, so it should be unique among the pictures still in use
  // as references.
  std::uint64_t inputTimeStamp;
  std::uint64_t inputDuration;
  void* inputBuffer;
  void* outputBitstream;
  void* completionEvent;
  std::uint32_t bufferFmt;
  std::uint32_t pictureStruct;
  std::uint32_t pictureType;
  CodecPicParams codecPicParams;
  MeHintCountsPerBlock meHintCountsPerBlock[2];
  void* meExternalHints;
  std::uint32_t reserved1[6];
  void* reserved2[2];
  std::int8_t* qpDeltaMap;
  std::uint32_t qpDeltaMapSize;
  std::uint32_t reservedBitFields;
  std::uint16_t meHintRefPicDist[2];
  void* alphaBuffer;
  void* meExternalSbHints;
  std::uint32_t meSbHintsCount;
  std::uint32_t reserved3[285];
  void* reserved4[58];
};
static_assert(offsetof(PicParams, inputTimeStamp) == 24);
static_assert(offsetof(PicParams, inputBuffer) == 40);
static_assert(offsetof(PicParams, completionEvent) == 56);
static_assert(offsetof(PicParams, pictureStruct) == 68);
static_assert(offsetof(PicParams, codecPicParams) == 80);
static_assert(offsetof(PicParams, qpDeltaMap) == 1712);
static_assert(offsetof(PicParams, alphaBuffer) == 1736);
static_assert(offsetof(PicParams, meSbHintsCount) == 1752);
static_assert(sizeof(PicParams) == 3360);

// Bit of LockBitstream::flags and LockInputBuffer::flags.
inline constexpr std::uint32_t kLockDoNotWait = 1u << 0;

// The caller sets version, flags and outputBitstream; the runtime fills in the rest.
// bitstreamBufferPtr is valid until the buffer is unlocked, so bitstreamSizeInBytes bytes have to
// be copied out before then. pictureType tells what was really encoded, which can be checked
// against a requested IDR.
struct LockBitstream {
  std::uint32_t version;
  std::uint32_t flags;
  void* outputBitstream;
  std::uint32_t* sliceOffsets;
  std::uint32_t frameIdx;
  std::uint32_t hwEncodeStatus;
  std::uint32_t numSlices;
  std::uint32_t bitstreamSizeInBytes;
  std::uint64_t outputTimeStamp;
  std::uint64_t outputDuration;
  void* bitstreamBufferPtr;
  std::uint32_t pictureType;
  std::uint32_t pictureStruct;
  std::uint32_t frameAvgQP;
  std::uint32_t frameSatd;
  std::uint32_t ltrFrameIdx;
  std::uint32_t ltrFrameBitmap;
  std::uint32_t temporalId;
  std::uint32_t reserved[12];
  std::uint32_t intraMBCount;
  std::uint32_t interMBCount;
  std::int32_t averageMVX;
  std::int32_t averageMVY;
  std::uint32_t alphaLayerSizeInBytes;
  std::uint32_t reserved1[218];
  void* reserved2[64];
};
static_assert(offsetof(LockBitstream, bitstreamSizeInBytes) == 36);
static_assert(offsetof(LockBitstream, outputTimeStamp) == 40);
static_assert(offsetof(LockBitstream, bitstreamBufferPtr) == 56);
static_assert(offsetof(LockBitstream, pictureType) == 64);
static_assert(sizeof(LockBitstream) == 1544);

// The runtime chooses pitch, which can exceed the picture width, so rows are copied one at a time.
// With a width of 1920 and a pitch of 2048, row 2 starts at byte 4096. The buffer has to be
// unlocked before it is submitted.
struct LockInputBuffer {
  std::uint32_t version;
  std::uint32_t flags;
  void* inputBuffer;
  void* bufferDataPtr;
  std::uint32_t pitch;
  std::uint32_t reserved1[251];
  void* reserved2[64];
};
static_assert(offsetof(LockInputBuffer, bufferDataPtr) == 16);
static_assert(offsetof(LockInputBuffer, pitch) == 24);
static_assert(sizeof(LockInputBuffer) == 1544);

// Takes the registeredResource handle from RegisterResource and returns mappedResource, the one
// that goes into PicParams::inputBuffer. While mapped, the texture must not be written by others;
// it is unmapped once the encode is complete.
struct MapInputResource {
  std::uint32_t version;
  std::uint32_t subResourceIndex;
  void* inputResource;
  void* registeredResource;
  void* mappedResource;
  std::uint32_t mappedBufferFmt;
  std::uint32_t reserved1[251];
  void* reserved2[63];
};
static_assert(offsetof(MapInputResource, mappedResource) == 24);
static_assert(offsetof(MapInputResource, mappedBufferFmt) == 32);
static_assert(sizeof(MapInputResource) == 1544);

// Makes a texture known to the session once, so that it can be mapped again for many pictures. It
// has to be unmapped before it is unregistered, and unregistered before the session is destroyed.
struct RegisterResource {
  std::uint32_t version;
  std::uint32_t resourceType;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t pitch;
  std::uint32_t subResourceIndex;
  void* resourceToRegister;
  void* registeredResource;
  std::uint32_t bufferFormat;
  std::uint32_t bufferUsage;
  void* pInputFencePoint;
  std::uint32_t reserved1[247];
  void* reserved2[61];
};
static_assert(offsetof(RegisterResource, resourceToRegister) == 24);
static_assert(offsetof(RegisterResource, registeredResource) == 32);
static_assert(offsetof(RegisterResource, bufferUsage) == 44);
static_assert(sizeof(RegisterResource) == 1536);

// Used both to register and to unregister an event. The event must stay open while registered, so
// unregister it before closing the handle.
struct EventParams {
  std::uint32_t version;
  std::uint32_t reserved;
  void* completionEvent;
  std::uint32_t reserved1[253];
  void* reserved2[64];
};
static_assert(offsetof(EventParams, completionEvent) == 8);
static_assert(sizeof(EventParams) == 1544);

// deviceType tells the runtime how to interpret the untyped device pointer, so the two have to
// agree. The session handle is returned through the separate void** argument and is the first
// argument of the later calls.
struct OpenEncodeSessionExParams {
  std::uint32_t version;
  std::uint32_t deviceType;
  void* device;
  void* reserved;
  std::uint32_t apiVersion;
  std::uint32_t reserved1[253];
  void* reserved2[64];
};
static_assert(offsetof(OpenEncodeSessionExParams, device) == 8);
static_assert(offsetof(OpenEncodeSessionExParams, apiVersion) == 24);
static_assert(sizeof(OpenEncodeSessionExParams) == 1552);

// The runtime's entry points are __stdcall on 32-bit Windows, which is the platform default on
// x64; the same declarations serve both.
using PfnOpenEncodeSessionEx = Status (*)(OpenEncodeSessionExParams*, void**);
using PfnGetEncodeCaps = Status (*)(void*, Guid, CapsParam*, int*);
using PfnGetEncodeProfileGuidCount = Status (*)(void*, Guid, std::uint32_t*);
using PfnGetEncodeProfileGuids = Status (*)(void*, Guid, Guid*, std::uint32_t, std::uint32_t*);
using PfnGetInputFormatCount = Status (*)(void*, Guid, std::uint32_t*);
using PfnGetInputFormats = Status (*)(void*, Guid, std::uint32_t*, std::uint32_t, std::uint32_t*);
using PfnGetEncodePresetConfigEx = Status (*)(void*, Guid, Guid, std::uint32_t, PresetConfig*);
using PfnInitializeEncoder = Status (*)(void*, InitializeParams*);
using PfnCreateInputBuffer = Status (*)(void*, CreateInputBuffer*);
using PfnDestroyBuffer = Status (*)(void*, void*);
using PfnCreateBitstreamBuffer = Status (*)(void*, CreateBitstreamBuffer*);
using PfnEncodePicture = Status (*)(void*, PicParams*);
using PfnLockBitstream = Status (*)(void*, LockBitstream*);
using PfnLockInputBuffer = Status (*)(void*, LockInputBuffer*);
using PfnAsyncEvent = Status (*)(void*, EventParams*);
using PfnMapInputResource = Status (*)(void*, MapInputResource*);
using PfnDestroyEncoder = Status (*)(void*);
using PfnInvalidateRefFrames = Status (*)(void*, std::uint64_t);
using PfnRegisterResource = Status (*)(void*, RegisterResource*);
using PfnReconfigureEncoder = Status (*)(void*, ReconfigureParams*);

// NV_ENCODE_API_FUNCTION_LIST, in its published slot order; slots this backend never calls are
// kept as untyped pointers.
struct FunctionList {
  // Must hold kFunctionListVersion before the list is passed to PfnCreateInstance, which fills in
  // the slots after it.
  std::uint32_t version;
  std::uint32_t reserved;
  // Calls go through fixed offsets, so a slot must not be removed or reordered even if it is
  // unused. After the 8-byte header, slot n is at 8 + 8n: nvEncEncodePicture is slot 16, at byte
  // 136. Giving an untyped slot its function type keeps the layout.
  void* nvEncOpenEncodeSession;
  void* nvEncGetEncodeGUIDCount;
  PfnGetEncodeProfileGuidCount nvEncGetEncodeProfileGUIDCount;
  PfnGetEncodeProfileGuids nvEncGetEncodeProfileGUIDs;
  void* nvEncGetEncodeGUIDs;
  PfnGetInputFormatCount nvEncGetInputFormatCount;
  PfnGetInputFormats nvEncGetInputFormats;
  PfnGetEncodeCaps nvEncGetEncodeCaps;
  void* nvEncGetEncodePresetCount;
  void* nvEncGetEncodePresetGUIDs;
  void* nvEncGetEncodePresetConfig;
  PfnInitializeEncoder nvEncInitializeEncoder;
  PfnCreateInputBuffer nvEncCreateInputBuffer;
  PfnDestroyBuffer nvEncDestroyInputBuffer;
  PfnCreateBitstreamBuffer nvEncCreateBitstreamBuffer;
  PfnDestroyBuffer nvEncDestroyBitstreamBuffer;
  PfnEncodePicture nvEncEncodePicture;
  PfnLockBitstream nvEncLockBitstream;
  // The unlock, unmap and unregister slots share PfnDestroyBuffer because they all take a session
  // and one handle. The compiler therefore cannot catch a handle of the wrong kind.
  PfnDestroyBuffer nvEncUnlockBitstream;
  PfnLockInputBuffer nvEncLockInputBuffer;
  PfnDestroyBuffer nvEncUnlockInputBuffer;
  void* nvEncGetEncodeStats;
  void* nvEncGetSequenceParams;
  PfnAsyncEvent nvEncRegisterAsyncEvent;
  PfnAsyncEvent nvEncUnregisterAsyncEvent;
  PfnMapInputResource nvEncMapInputResource;
  PfnDestroyBuffer nvEncUnmapInputResource;
  PfnDestroyEncoder nvEncDestroyEncoder;
  PfnInvalidateRefFrames nvEncInvalidateRefFrames;
  PfnOpenEncodeSessionEx nvEncOpenEncodeSessionEx;
  PfnRegisterResource nvEncRegisterResource;
  PfnDestroyBuffer nvEncUnregisterResource;
  PfnReconfigureEncoder nvEncReconfigureEncoder;
  void* reserved1;
  void* nvEncCreateMVBuffer;
  void* nvEncDestroyMVBuffer;
  void* nvEncRunMotionEstimationOnly;
  void* nvEncGetLastErrorString;
  void* nvEncSetIOCudaStreams;
  PfnGetEncodePresetConfigEx nvEncGetEncodePresetConfigEx;
  void* nvEncGetSequenceParamEx;
  void* reserved2[277];
};
static_assert(offsetof(FunctionList, nvEncGetEncodeProfileGUIDCount) == 24);
static_assert(offsetof(FunctionList, nvEncGetEncodeCaps) == 64);
static_assert(offsetof(FunctionList, nvEncInitializeEncoder) == 96);
static_assert(offsetof(FunctionList, nvEncEncodePicture) == 136);
static_assert(offsetof(FunctionList, nvEncRegisterAsyncEvent) == 192);
static_assert(offsetof(FunctionList, nvEncDestroyEncoder) == 224);
static_assert(offsetof(FunctionList, nvEncOpenEncodeSessionEx) == 240);
static_assert(offsetof(FunctionList, nvEncReconfigureEncoder) == 264);
static_assert(offsetof(FunctionList, nvEncGetEncodePresetConfigEx) == 320);
static_assert(sizeof(FunctionList) == 2552);

// Library exports.
using PfnGetMaxSupportedVersion = Status (*)(std::uint32_t*);
using PfnCreateInstance = Status (*)(FunctionList*);

}  // namespace host::gpu::nvenc
