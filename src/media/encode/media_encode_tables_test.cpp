// Each table below as the product fills it in this build: no operation left empty unless it is
// named with its reason.

#include <gtest/gtest.h>

#include "foundation/platform/filled_table_testing.h"
#include "media/encode/encoder_settings.h"
#include "media/encode/encoder_settings_store.h"
#include "media/encode/gpu/amf_encoder.h"
#include "media/encode/gpu/gpu_device_access.h"
#include "media/encode/gpu/gpu_encoder.h"
#include "media/encode/gpu/nvenc_encoder.h"
#include "media/encode/gpu/qsv_mft_encoder.h"
#include "media/encode/video_encoder.h"

using host::testing::expectTableFilled;

TEST(MediaEncodeTables, AmfRuntimeAccess) {
    const auto table = host::gpu::platformAmfRuntimeAccess();
    expectTableFilled("platformAmfRuntimeAccess",
                      {
                          ZORVANE_MEMBER(table, loadLibrary),
                          ZORVANE_MEMBER(table, symbol),
                          ZORVANE_MEMBER(table, freeLibrary),
                          ZORVANE_MEMBER(table, tickMs),
                          ZORVANE_MEMBER(table, sleepMs),
                      },
                      {},
                      sizeof(table));
}

TEST(MediaEncodeTables, EncoderBackends) {
    const auto table = host::platformEncoderBackends();
    expectTableFilled("platformEncoderBackends",
                      {
                          ZORVANE_MEMBER(table, createGpu),
                          ZORVANE_MEMBER(table, loadX264Settings),
                          ZORVANE_MEMBER(table, makeX264),
                          ZORVANE_MEMBER(table, makeMft),
                          ZORVANE_MEMBER(table, readGpuSelection),
                          ZORVANE_MEMBER(table, softwareBackendChoice),
                          ZORVANE_MEMBER(table, cpuTestConfiguration),
                      },
                      {
                          {"cpuTestConfiguration", "a test's choice of the CPU encoder configuration; empty: the product's own choice"},
                      },
                      sizeof(table));
}

TEST(MediaEncodeTables, EncoderSettingsAccess) {
    const auto table = host::platformEncoderSettingsAccess();
    expectTableFilled("platformEncoderSettingsAccess",
                      {
                          ZORVANE_MEMBER(table, readEncoderJson),
                      },
                      {},
                      sizeof(table));
}

TEST(MediaEncodeTables, EncoderSettingsStoreAccess) {
    const auto table = host::platformEncoderSettingsStoreAccess();
    expectTableFilled("platformEncoderSettingsStoreAccess",
                      {
                          ZORVANE_MEMBER(table, dataDirectory),
                          ZORVANE_MEMBER(table, pathFacts),
                          ZORVANE_MEMBER(table, trusted),
                          ZORVANE_MEMBER(table, createDirectory),
                          ZORVANE_MEMBER(table, readFile),
                          ZORVANE_MEMBER(table, openLock),
                          ZORVANE_MEMBER(table, createNew),
                          ZORVANE_MEMBER(table, write),
                          ZORVANE_MEMBER(table, flush),
                          ZORVANE_MEMBER(table, discard),
                          ZORVANE_MEMBER(table, moveReplace),
                          ZORVANE_MEMBER(table, removeFile),
                          ZORVANE_MEMBER(table, listFiles),
                          ZORVANE_MEMBER(table, tempSuffix),
                          ZORVANE_FIELD(table, crypto),
                          ZORVANE_PART(table, crypto.openAlgorithmProvider),
                          ZORVANE_PART(table, crypto.objectLength),
                          ZORVANE_PART(table, crypto.createHash),
                          ZORVANE_PART(table, crypto.hashData),
                          ZORVANE_PART(table, crypto.finishHash),
                          ZORVANE_PART(table, crypto.destroyHash),
                          ZORVANE_PART(table, crypto.closeAlgorithmProvider),
                          ZORVANE_PART(table, crypto.genRandom),
                          ZORVANE_PART(table, crypto.createGuid),
                          ZORVANE_MEMBER(table, listAdapters),
                          ZORVANE_MEMBER(table, isAdministrator),
                          ZORVANE_MEMBER(table, readOperationalEvents),
                      },
                      {},
                      sizeof(table));
}

TEST(MediaEncodeTables, GpuDeviceAccess) {
    const auto table = host::gpu::platformGpuDeviceAccess();
    expectTableFilled("platformGpuDeviceAccess",
                      {
                          ZORVANE_MEMBER(table, createFactory),
                          ZORVANE_MEMBER(table, deviceAdapter),
                          ZORVANE_MEMBER(table, adoptDevice),
                          ZORVANE_MEMBER(table, protectMultithreaded),
                          ZORVANE_MEMBER(table, retainDevice),
                          ZORVANE_MEMBER(table, describeTexture),
                          ZORVANE_MEMBER(table, retainTexture),
                          ZORVANE_MEMBER(table, releaseTexture),
                      },
                      {},
                      sizeof(table));
}

TEST(MediaEncodeTables, GpuEncoderEnvironment) {
    const auto table = host::gpu::platformGpuEncoderEnvironment();
    expectTableFilled("platformGpuEncoderEnvironment",
                      {
                          ZORVANE_MEMBER(table, listAdapters),
                          ZORVANE_MEMBER(table, retainDevice),
                          ZORVANE_MEMBER(table, openNvenc),
                          ZORVANE_MEMBER(table, openAmf),
                          ZORVANE_MEMBER(table, openQsvMft),
                          ZORVANE_MEMBER(table, memory),
                      },
                      {},
                      sizeof(table));
}

TEST(MediaEncodeTables, IntelTransformAccess) {
    const auto table = host::gpu::platformIntelTransformAccess();
    expectTableFilled("platformIntelTransformAccess",
                      {
                          ZORVANE_MEMBER(table, hasEnum2),
                          ZORVANE_MEMBER(table, enumerate),
                          ZORVANE_MEMBER(table, createMediaType),
                          ZORVANE_MEMBER(table, createDeviceManager),
                          ZORVANE_MEMBER(table, createInputSample),
                          ZORVANE_MEMBER(table, createMemorySample),
                          ZORVANE_MEMBER(table, tickMs),
                          ZORVANE_MEMBER(table, sleepMs),
                      },
                      {},
                      sizeof(table));
}

TEST(MediaEncodeTables, NvencRuntimeAccess) {
    const auto table = host::gpu::platformNvencRuntimeAccess();
    expectTableFilled("platformNvencRuntimeAccess",
                      {
                          ZORVANE_MEMBER(table, loadLibrary),
                          ZORVANE_MEMBER(table, symbol),
                          ZORVANE_MEMBER(table, freeLibrary),
                          ZORVANE_MEMBER(table, createEvent),
                          ZORVANE_MEMBER(table, resetEvent),
                          ZORVANE_MEMBER(table, waitEvent),
                          ZORVANE_MEMBER(table, closeEvent),
                          ZORVANE_MEMBER(table, tickMs),
                          ZORVANE_MEMBER(table, sleepMs),
                      },
                      {},
                      sizeof(table));
}
