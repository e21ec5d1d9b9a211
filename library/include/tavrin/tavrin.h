/* Tavrin: one interface to a floppy disc, whatever holds it. */
#ifndef TAVRIN_TAVRIN_H
#define TAVRIN_TAVRIN_H

#define TAVRIN_VERSION "1.5.19"
/* The version text the programs print. */
#define TAV_VERSION_TEXT TAVRIN_VERSION

#include "tavrin/errors.h"
#include "tavrin/geometry.h"
#include "tavrin/report.h"
#include "tavrin/driver.h"

#endif
