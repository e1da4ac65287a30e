#include <gtest/gtest.h>

#include "DuorecCore/Permissions.h"

namespace duorec {
namespace {

TEST(MicStatusName, NamesEveryRawValue) {
    EXPECT_EQ(micStatusName(0), "notDetermined");
    EXPECT_EQ(micStatusName(1), "restricted");
    EXPECT_EQ(micStatusName(2), "denied");
    EXPECT_EQ(micStatusName(3), "authorized");
    EXPECT_EQ(micStatusName(7), "notDetermined");
    EXPECT_EQ(micStatusName(-1), "notDetermined");
}

TEST(PermissionsJson, IsWrittenWithSortedKeysAndAnIntegerState) {
    EXPECT_EQ(encodeFrame(permissionsJSON("denied", 1)),
              "{\"mic\":\"denied\",\"systemAudio\":1}\n");
    EXPECT_EQ(encodeFrame(permissionsJSON("authorized", 2)),
              "{\"mic\":\"authorized\",\"systemAudio\":2}\n");
}

}  // namespace
}  // namespace duorec
