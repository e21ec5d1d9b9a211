/* Tavrin: one interface to a floppy disc, whatever holds it.  This header
 * brings in every public header. */
#ifndef TAVRIN_TAVRIN_H
#define TAVRIN_TAVRIN_H

#include "tavrin/version.h"
/* The version text the programs print. */
#define TAV_VERSION_TEXT TAVRIN_VERSION

#include "tavrin/errors.h"
#include "tavrin/export.h"
#include "tavrin/geometry.h"
#include "tavrin/report.h"
#include "tavrin/text.h"
#include "tavrin/disc.h"

#endif
