#pragma once

// The small records that synced conversations and connections carry inside
// their vault payloads: the model that produced a reply, the evidence and
// audit entries shown with a message, and the devices and resources a
// conversation or connection refers to. Texts are UTF-8 as they travel;
// values compare field by field.

#include <string>

namespace tw {

struct CloudReplyModel {
    std::string profileID; // the model profile's UUID
    std::string provider;
    std::string model;
    std::string endpointHost;
    friend bool operator==(const CloudReplyModel&, const CloudReplyModel&) = default;
};

struct CloudEvidence {
    std::string id;
    std::string source;
    std::string summary;
    std::string outcome;
    friend bool operator==(const CloudEvidence&, const CloudEvidence&) = default;
};

struct CloudAudit {
    std::string id;
    std::string action;
    std::string summary;
    std::string outcome;
    friend bool operator==(const CloudAudit&, const CloudAudit&) = default;
};

struct CloudResource {
    std::string connectionID; // the connection's UUID
    std::string kind;
    std::string resourceID;
    std::string displayName;
    friend bool operator==(const CloudResource&, const CloudResource&) = default;
};

} // namespace tw
