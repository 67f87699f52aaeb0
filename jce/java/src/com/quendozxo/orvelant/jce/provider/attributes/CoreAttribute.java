package com.quendozxo.orvelant.jce.provider.attributes;

/** One key attribute: its kind and its value object. */
public final class CoreAttribute {
  private final KeyAttribute type;
  private final Object value;

  public CoreAttribute(KeyAttribute type, Object value) {
    this.type = type;
    this.value = value;
  }

  public KeyAttribute getAttributeType() {
    return type;
  }

  /** The kind's constant name, or null for an attribute without kind. */
  public String getAttributeTypeAsName() {
    return type == null ? null : type.name();
  }

  public Object getAttributeValue() {
    return value;
  }
}
