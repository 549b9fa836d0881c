#pragma once

#include <QDir>
#include <QStringList>
#include <QTemporaryDir>

QStringList &ReportedErrors();  ///< texts the standard error report showed, in order
