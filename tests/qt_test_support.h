// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDir>
#include <QStringList>
#include <QTemporaryDir>

QStringList &ReportedErrors();  ///< texts the standard error report showed, in order
