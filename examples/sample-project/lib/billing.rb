require_relative "billing/invoice"
require_relative "billing/formatting"

module Billing
  def self.issue(customer, lines)
    invoice = Invoice.new(customer)
    lines.each { |line| invoice.add(line[:item], line[:price]) }
    invoice
  end
end
