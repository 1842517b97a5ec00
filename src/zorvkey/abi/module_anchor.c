/* The module is made of its layers; this unit only gives the link a source. */
