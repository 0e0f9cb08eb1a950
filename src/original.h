// The four original routines' computations: the principal angles, the eight
// metric kernels, the distance of one pair under one of the eight names and
// the two distance matrices, in single precision. Their external functions
// take everything by value; their signatures are part of the library's
// interface, and C++ callers outside the package include this header.
#ifndef VELMORA_ORIGINAL_H
#define VELMORA_ORIGINAL_H

#include "velmora.h"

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

namespace velmora {
namespace original {

// The same on references, for the entry points. A name that is not one of
// the eight fails once a pair's angles are computed (their failure first);
// a matrix whose pairs are never computed takes any name.
arma::vec prangles(const arma::mat& X, const arma::mat& Y);
double pairdist(const arma::mat& X, const arma::mat& Y, const std::string& name);
arma::mat pdist(const arma::field<arma::mat>& data, const std::string& name);
arma::mat pdist2(const arma::field<arma::mat>& data1, const arma::field<arma::mat>& data2,
                 const std::string& name);

}  // namespace original
}  // namespace velmora

#endif
