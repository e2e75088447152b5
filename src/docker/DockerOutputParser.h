#pragma once

// Turns what the Docker commands print (one JSON object per line, sectioned by
// markers) into the Docker records. Pure functions; every failure is a
// DockerError::parseFailed with a short reason, and the first failure ends the
// whole parse.

#include "docker/DockerRecords.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <utility>

namespace tw::DockerOutputParser {

struct Snapshot {
    QList<DockerContainer> containers;
    QList<DockerContainerStats> stats;
};

Snapshot snapshot(const QString& output);
// The output of the availability probe or of the engine-facts command.
DockerEngineInfo engineInfo(const QString& output);
QList<QJsonObject> jsonObjects(const QString& text);
QJsonObject jsonObject(const QString& line);
QList<DockerContainer> containers(const QString& section);
QList<DockerContainerStats> stats(const QString& section);
DockerContainer container(const QJsonObject& object);
DockerContainerStats containerStats(const QJsonObject& object);
// "1.5kB", "2 MiB", "512": bytes (powers of 1000 without i, of 1024 with i).
std::int64_t byteCount(const QString& text);
// "a / b": the two byte counts.
std::pair<std::int64_t, std::int64_t> ioPair(const QString& text);
QStringList list(const QString& text);
QMap<QString, QString> labels(const QString& text);

} // namespace tw::DockerOutputParser
