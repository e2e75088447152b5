#pragma once

// The hero block at the top of a server's Docker page: the status headline
// with the server's name, four container counts below it and a ring beside
// both that splits the containers into running, stopped and other, laid out
// by the module header on the hero surface. It only reads the snapshot.

#include "docker/DockerRecords.h"
#include "docker/views/DockerPageModel.h"

#include <QWidget>

class QLabel;

namespace tw {

class TWFactGrid;
class TWHeroSurface;
class TWModuleHeader;
class TWSegmentRing;
class TWStatusHeadline;

class DockerDashboardHeader : public QWidget {
    Q_OBJECT
public:
    DockerDashboardHeader(QString serverName, const DockerServerSnapshot& snapshot, QWidget* parent = nullptr);

    void setSnapshot(const DockerServerSnapshot& snapshot);
    // The name the headline shows from the next setSnapshot on.
    void setServerName(QString serverName) { serverName_ = std::move(serverName); }
    const DockerHeaderModel& model() const { return model_; }

private:
    TWStatusHeadline* makeHeadline() const;

    QString serverName_;
    QString shownSampledAt_;
    TWModuleHeader* header_;
    DockerHeaderModel model_;
    TWHeroSurface* surface_;
    TWStatusHeadline* headline_;
    TWFactGrid* facts_;
    TWSegmentRing* ring_;
    QLabel* ringCount_;
};

} // namespace tw
