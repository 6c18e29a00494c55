vantrel_module(common LIBS Boost::json Boost::url OpenSSL::Crypto fmt::fmt Threads::Threads)
