/* The version of tessline, answered through its own provider parameter. */
#ifndef TESSLINE_VERSION_H
#define TESSLINE_VERSION_H

#define TESSLINE_VERSION_PARAM "qv_p11_prov_version"
#define TESSLINE_VERSION "1.0.9"

#endif
