#pragma once

// The fixed labels that open what this computer signs with its device key.
// Each is versioned ASCII, the same on every device and on the cloud
// service, and no two are alike, so a signature made for one purpose is
// never valid for another. A label changes only with its version.

#include <QByteArrayView>

namespace tw::cloudlabels {

// Opens every device-action proof message; a zero byte follows it there.
inline constexpr char deviceActionProof[] = "tarnwick-device-action-proof-v1";

// Opens every enrolment challenge the service issues, line feed included.
// During enrolment the installation key signs nothing else.
inline constexpr char deviceEnrollment[] = "tarnwick-device-enrolment-challenge-v1\n";

inline constexpr QByteArrayView deviceActionProofBytes{deviceActionProof, sizeof(deviceActionProof) - 1};
inline constexpr QByteArrayView deviceEnrollmentBytes{deviceEnrollment, sizeof(deviceEnrollment) - 1};

} // namespace tw::cloudlabels
