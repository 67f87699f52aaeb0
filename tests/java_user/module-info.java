// A program of its own, as an application would be: its own module, which requires the
// provider's classes (the jar's automatic module).
module org.example.orvuser {
  requires com.quendozxo.orvelant.jce;
}
