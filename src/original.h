// The four original routines' external functions: the principal angles,
// the eight metric kernels, the distance of one pair under one of the eight
// names and the two distance matrices, in single precision, everything
// taken by value. Their signatures are part of the library's interface and
// defined in its shared library; another package reaches the same
// computations through LinkingTo and the installed velmora/original.h.
#ifndef VELMORA_ORIGINAL_ROUTINES_H
#define VELMORA_ORIGINAL_ROUTINES_H

#include <velmora/original.h>

#include <string>

arma::vec cpp_prangles(arma::mat X, arma::mat Y);

double cpp_pair_asimov(arma::vec angles, int k);
double cpp_pair_binetcauchy(arma::vec angles, int k);
double cpp_pair_chordal(arma::vec angles, int k);
double cpp_pair_fubinistudy(arma::vec angles, int k);
double cpp_pair_martin(arma::vec angles, int k);
double cpp_pair_procrustes(arma::vec angles, int k);
double cpp_pair_projection(arma::vec angles, int k);
double cpp_pair_spectral(arma::vec angles, int k);

double cpp_pairdist(arma::mat X, arma::mat Y, std::string name);
arma::mat cpp_pdist(arma::field<arma::mat> data, std::string name);
arma::mat cpp_pdist2(arma::field<arma::mat> data1, arma::field<arma::mat> data2,
                     std::string name);

#endif
