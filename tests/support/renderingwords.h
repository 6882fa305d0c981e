#pragma once

#include <QString>
#include <QStringList>

#include "deep/probe.h"

// Every word a verdict's rendering says: its summary, then each row's text
// and detail, one per line. The verdict tables test what is said with it.
inline QString wordsOf(const Deep::Rendering &r)
{
    QStringList all = r.summary;
    for (const Deep::Row &row : r.rows)
        all << row.text << row.detail;
    return all.join(QLatin1Char('\n'));
}
