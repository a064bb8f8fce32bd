require_relative "formatting"

class Invoice
  include Formatting

  attr_reader :customer

  def initialize(customer)
    @customer = customer
    @lines = []
  end

  def add(item, price)
    @lines << [item, price]
    self
  end

  def total
    @lines.sum { |_, price| price }
  end

  def to_s
    "#{customer}: #{money(total)}"
  end
end
